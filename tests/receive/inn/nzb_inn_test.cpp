// tamso-run --nzb against INN over three connections: a yEnc file in three
// parts and a uuencoded one in two, posted here, one segment that the server
// does not have; a second run fetches nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/tempdir.h"
#include "net/nntp.h"
#include "receive/uuencode.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Each byte is taken from bits 16 and up of a linear congruential step on an unsigned seed that
// wraps, so a given seed always gives the same bytes, and seeds 7 and 8 give the two different
// files.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Each test gets a temp directory with its own copy of the program and an ini that points at the
// local server with three connections and puts out and work inside that directory.
class NzbInnTest : public ::testing::Test {
 protected:
  static constexpr const char* kGroup = "tamso.test.engine.c";

  void SetUp() override {
    // Process id plus clock makes the Message-IDs differ between runs against the same server,
    // which keeps earlier articles.
    token = std::to_string(getpid()) + "." +
            std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    poster.Hostname = "127.0.0.1";
    poster.Port = 119;
    program = dir.file("tamso-run");
    fs::copy_file(TAMSO_RUN_BINARY, program);
    test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nADDR=127.0.0.1\r\nPORT=119\r\nOUTD=" +
                                               dir.str() + "out\r\nWRKD=" + dir.str() +
                                               "work\r\nCONN=3\r\n");
  }

  // Posts the article and returns its Message-ID without the brackets.
  std::string Post(const std::string& subject, const Lines& body) {
    const std::string id = "nzb-" + std::to_string(++posted) + "." + token + "@tamso.test";
    poster.SendLine("POST");
    poster.ReadReply();
    // 340 invites the article text and 240 confirms it was accepted.
    EXPECT_EQ(poster.ReplyCode, 340);
    std::string text = "From: Tamso Test <test@tamso.test>\r\nNewsgroups: " + std::string(kGroup) +
                       "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id + ">\r\n\r\n";
    // A body line starting with a dot gets a second one, so the server does not take it for the
    // lone dot that ends the text.
    for (const std::string& l : body) text += (l.starts_with(".") ? "." : "") + l + "\r\n";
    text += ".\r\n";
    poster.SendText(text);
    poster.ReadReply();
    EXPECT_EQ(poster.ReplyCode, 240) << poster.ReplyText;
    return id;
  }

  int RunProgram(const std::string& nzb) {
    // Set before fork so that the child inherits it.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string err = dir.file("stderr");
      // Exit codes 99 and 98 mark a failed redirect or exec in the child; death by a signal comes
      // back as -1.
      if (!freopen(err.c_str(), "w", stderr)) _exit(99);
      setenv("LC_ALL", "C.UTF-8", 1);  // the messages in UTF-8
      execl(program.c_str(), program.c_str(), "--nzb", nzb.c_str(), static_cast<char*>(nullptr));
      _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir dir;
  std::string program;
  std::string token;
  int posted = 0;
  T_NNTP poster;
};

TEST_F(NzbInnTest, YencAndUuencodedFilesWithAMissingSegment) {
  const std::string big = Bytes(30000, 7), old = Bytes(20000, 8);
  std::vector<std::string> yenc_ids;
  for (int p = 0; p < 3; ++p) {
    Lines body = test::Yenc(big.substr(p * 10000, 10000),
                            "=ybegin part=" + std::to_string(p + 1) +
                                " total=3 line=128 size=30000 name=big.bin",
                            "=yend size=10000 part=" + std::to_string(p + 1));
    // Inserted right after the =ybegin line, with 1-based inclusive bounds: part 2 gives
    // begin=10001 end=20000.
    body.insert(body.begin() + 1, "=ypart begin=" + std::to_string(p * 10000 + 1) + " end=" +
                                      std::to_string(p * 10000 + 10000));
    yenc_ids.push_back(Post("\"big.bin\" yEnc (" + std::to_string(p + 1) + "/3)", body));
  }
  const Lines uu = test::Uuencode(old, "old.bin");
  // The uuencoded lines are split at the midpoint, so for an odd count the second part gets the
  // extra line.
  const std::string uu1 = Post("old.bin (1/2)", Lines(uu.begin(), uu.begin() + uu.size() / 2));
  const std::string uu2 = Post("old.bin (2/2)", Lines(uu.begin() + uu.size() / 2, uu.end()));

  // Every segment claims 10000 bytes, whatever its real size.
  auto seg = [](int n, const std::string& id) {
    return "<segment bytes=\"10000\" number=\"" + std::to_string(n) + "\">" + id + "</segment>";
  };
  // The third file points at a Message-ID that was never posted, so one segment must come back
  // missing; only the first file lists a group.
  const std::string nzb =
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
      "<!DOCTYPE nzb PUBLIC \"-//nzb//DTD NZB 1.1//EN\" \"nzb-1.1.dtd\">\n<nzb>\n"
      "<file poster=\"t\" subject=\"&quot;big.bin&quot; yEnc (1/3)\"><groups><group>" +
      std::string(kGroup) + "</group></groups><segments>" + seg(1, yenc_ids[0]) +
      seg(2, yenc_ids[1]) + seg(3, yenc_ids[2]) + "</segments></file>\n" +
      "<file poster=\"t\" subject=\"old.bin (1/2)\"><segments>" + seg(1, uu1) + seg(2, uu2) +
      "</segments></file>\n" + "<file poster=\"t\" subject=\"&quot;gone.bin&quot; yEnc (1/1)\"><segments>" +
      seg(1, "never-posted." + token + "@tamso.test") + "</segments></file>\n</nzb>\n";
  test::WriteFile(dir.file("a.nzb"), nzb);

  // Six is expected even though both complete files must arrive intact.
  EXPECT_EQ(RunProgram(dir.file("a.nzb")), 6) << test::ReadFile(dir.file("stderr"));
  EXPECT_TRUE(test::ReadFile(dir.file("out/big.bin")) == big);
  EXPECT_TRUE(test::ReadFile(dir.file("out/old.bin")) == old);
  const std::string err = test::ReadFile(dir.file("stderr"));
  // The error text must name gone.bin together with its missing 1/1.
  EXPECT_NE(err.find("gone.bin（欠落 1/1"), std::string::npos) << err;

  // The second run asks for nothing and says the same.
  EXPECT_EQ(RunProgram(dir.file("a.nzb")), 6);
  const std::string again = test::ReadFile(dir.file("stderr"));
  // The second run must report a segment count of 0, because both files are already in out.
  EXPECT_NE(again.find("取得するセグメント 0"), std::string::npos) << again;
}

}  // namespace
}  // namespace tamso
