#include "receive/nzbrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/par2_create.h"
#include "common/rar5_writer.h"
#include "common/tempdir.h"
#include "common/test_certs.h"
#include "common/yenc_encode.h"
#include "door/unpack.h"
#include "receive/faulty_spool.h"
#include "receive/uuencode.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::FaultySpool;
using test::NewsSpool;
using test::NntpPeer;
using Lines = std::vector<std::string>;

constexpr const char* kGroup = "alt.binaries.test";

std::string Data(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 7) & 0xff);
  return s;
}

std::string Id(int64_t n) { return NewsSpool::MessageId(kGroup, n); }

class NzbRunTest : public ::testing::Test {
 public:
  static constexpr int kConnections = 2;

  NzbRunTest() {
    for (int i = 0; i < kConnections; ++i) {
      spools.push_back(std::make_unique<FaultySpool>());
      peers.push_back(std::make_unique<NntpPeer>());
      peers.back()->SetResponder(spools.back().get());
    }
  }
  ~NzbRunTest() override {
    for (auto& p : peers) p->SetResponder(nullptr);
  }

  void Post(int64_t n, const Lines& body) {
    for (auto& s : spools) s->AddArticle(kGroup, n, {{"Subject: x"}, body});
    posted[n] = body;
  }

  // A three-part yEnc file (articles 1-3), a uuencoded file split in two
  // (4-5) and a small single-part file (6).
  std::string PostAll() {
    const std::string whole = Data(9000, 1);
    for (int p = 0; p < 3; ++p) {
      Lines lines = test::Yenc(whole.substr(p * 3000, 3000),
                               "=ybegin part=" + std::to_string(p + 1) +
                                   " total=3 line=128 size=9000 name=big.bin",
                               "=yend size=3000 part=" + std::to_string(p + 1));
      lines.insert(lines.begin() + 1, "=ypart begin=" + std::to_string(p * 3000 + 1) +
                                          " end=" + std::to_string(p * 3000 + 3000));
      Post(p + 1, lines);
    }
    const Lines uu = test::Uuencode(Data(6000, 2), "old.zip");
    Post(4, Lines(uu.begin(), uu.begin() + 60));
    Post(5, Lines(uu.begin() + 60, uu.end()));
    Post(6, test::Yenc(Data(4000, 3), "=ybegin line=128 size=4000 name=set.par2", "=yend size=4000"));
    return whole;
  }

  // pack.zip (inside.bin, 5000 bytes; zip's `options`) uuencoded in articles 1 and 2.
  bool PostPackZip(const std::string& options) {
    test::TempDir src;
    test::WriteFile(src.file("inside.bin"), Data(5000, 9));
    if (std::system(("cd '" + src.str() + "' && zip -q " + options + " pack.zip inside.bin").c_str()) != 0)
      return false;
    const Lines uu = test::Uuencode(test::ReadFile(src.file("pack.zip")), "pack.zip");
    const auto half = uu.begin() + static_cast<ptrdiff_t>(uu.size() / 2);
    Post(1, Lines(uu.begin(), half));
    Post(2, Lines(half, uu.end()));
    return true;
  }

  // a.bin and b.bin (20000 bytes each, `seed` added to their first letter)
  // and a par2 set with recovery volumes for them, made in `src`; the two
  // files' bytes by name.
  static std::map<std::string, std::string> Par2Posting(const test::TempDir& src, unsigned seed) {
    std::map<std::string, std::string> files;
    for (const char* n : {"a.bin", "b.bin"}) {
      files[n] = Data(20000, static_cast<unsigned>(n[0]) + seed);
      test::WriteFile(src.file(n), files[n]);
    }
    test::Par2Create(src.str(), {"-r60", "set.par2", "a.bin", "b.bin"});
    return files;
  }

  // The NZB entry of one poster's single-segment file `name` in `article`.
  static std::string PosterEntry(const std::string& name, int64_t article) {
    return "<file poster=\"Poster &lt;p@x&gt;\" subject=\"&quot;" + name +
           "&quot; yEnc (1/1)\"><segments><segment bytes=\"1\" number=\"1\">" +
           Id(article).substr(1, Id(article).size() - 2) + "</segment></segments></file>\n";
  }

  static std::string Segment(int n, int64_t article) {
    return "<segment number=\"" + std::to_string(n) + "\">" + Id(article).substr(1, Id(article).size() - 2) +
           "</segment>";
  }

  static std::string Nzb() {
    auto seg = [](int n, int64_t article) {
      return "<segment bytes=\"3000\" number=\"" + std::to_string(n) + "\">" +
             Id(article).substr(1, Id(article).size() - 2) + "</segment>";
    };
    return "<?xml version=\"1.0\"?>\n<nzb>\n"
           "<file poster=\"p\" subject=\"[1/3] - &quot;big.bin&quot; yEnc (1/3)\"><segments>" +
           seg(3, 3) + seg(1, 1) + seg(2, 2) +
           "</segments></file>\n"
           "<file poster=\"p\" subject=\"old.zip (1/2)\"><segments>" + seg(1, 4) + seg(2, 5) +
           "</segments></file>\n"
           "<file poster=\"p\" subject=\"[3/3] - &quot;set.par2&quot; yEnc (1/1)\"><segments>" +
           seg(1, 6) + "</segments></file>\n</nzb>\n";
  }

  NzbOutcome Run(const std::string& xml, std::function<bool()> interrupted = nullptr) {
    NzbDocument doc;
    std::string error;
    EXPECT_TRUE(ParseNzb(xml, doc, error)) << error;
    std::vector<FetchPool::Server> servers{{kConnections, 0, "main", [this](T_NNTP& client, int index) {
                                              client.Hostname = "127.0.0.1";
                                              client.Port = peers[index]->port();
                                              client.IdleTimeout = idle;
                                              if (tune) tune(client);
                                            }}};
    servers.insert(servers.end(), backups.begin(), backups.end());
    if (servers.size() == 1) servers[0].name.clear();
    FetchPool pool(std::move(servers));
    pool.RetryDelay = 10ms;
    TDecode decoder;
    NzbDownload download(pool, decoder);
    download.OutDir = out_dir.empty() ? out.str() : out_dir;
    download.WorkDir = work_dir.empty() ? work.str() : work_dir;
    download.Interrupted = std::move(interrupted);
    download.MendPar2 = par2;
    download.Unpack = unpack;
    download.UnpackRemove = unpack_remove;
    download.Report = [this](const std::string& s) { reports.push_back(s); };
    if (now != 0) download.Now = [this] { return now; };
    const NzbOutcome outcome = download.Run(doc, NzbDownload::KeyOf(xml));
    results = download.Results();
    given_up = pool.GivenUp();
    pool.Close();
    return outcome;
  }

  int Bodies() const {
    int n = 0;
    for (const auto& p : peers)
      for (const std::string& c : p->Commands()) n += c.starts_with("BODY <");
    return n;
  }

  std::vector<std::unique_ptr<FaultySpool>> spools;
  std::vector<std::unique_ptr<NntpPeer>> peers;
  test::TempDir out, work;
  std::string out_dir, work_dir;  // instead of out and work when set
  std::vector<NzbFileResult> results;
  Lines reports;
  int64_t now = 0;  // the download's clock when set
  std::map<int64_t, Lines> posted;  // the bodies PostAll gave the main server
  std::vector<FetchPool::Server> backups;  // servers after the main one
  std::chrono::milliseconds idle = 5s;
  std::function<void(T_NNTP&)> tune;  // more set-up of the main server's connections
  std::vector<std::string> given_up;  // the pool's, after Run
  bool par2 = false;  // the download mends par2 sets
  bool unpack = true;
  bool unpack_remove = true;
};

// The files of a par2 posting, one missing on the server, one damaged and
// one posted under another name: the download rebuilds, repairs and names
// them, each counts as complete, and the next run fetches none of them again.
TEST_F(NzbRunTest, Par2SetIsMendedWithEveryFileTheNzbBrought) {
  test::TempDir src;
  std::map<std::string, std::string> files;
  std::vector<std::string> args = {"-r30", "set.par2"};
  unsigned seed = 20;
  for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    files[n] = Data(20000, seed++);
    test::WriteFile(src.file(n), files[n]);
    args.push_back(n);
  }
  test::Par2Create(src.str(), args);
  auto seg = [](int64_t article) {
    return "<segment bytes=\"20000\" number=\"1\">" + Id(article).substr(1, Id(article).size() - 2) +
           "</segment>";
  };
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>\n";
  int64_t article = 0;
  for (const auto& e : std::filesystem::directory_iterator(src.path())) {
    std::string name = e.path().filename();
    std::string bytes = test::ReadFile(e.path());
    ++article;
    if (name == "c.bin") name = "zz.bin";
    if (name == "d.bin")
      for (size_t i = 500; i < 900; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    if (name != "b.bin")  // never reached the server
      Post(article, test::Yenc(bytes, "=ybegin line=128 size=" + std::to_string(bytes.size()) +
                                          " name=" + name,
                               "=yend size=" + std::to_string(bytes.size())));
    xml += "<file poster=\"p\" subject=\"&quot;" + name + "&quot; yEnc (1/1)\"><segments>" +
           seg(article) + "</segments></file>\n";
  }
  xml += "</nzb>\n";
  par2 = true;
  now = 1'000'000'000;
  EXPECT_EQ(Run(xml), NzbOutcome::kComplete);
  for (const auto& [name, bytes] : files)
    EXPECT_TRUE(test::ReadFile(out.file(name)) == bytes) << name;
  EXPECT_FALSE(std::filesystem::exists(out.file("zz.bin")));
  for (const NzbFileResult& r : results) EXPECT_TRUE(r.Complete()) << r.name;
  bool repaired = false;
  for (const std::string& r : reports) repaired |= r.starts_with("PAR2 修復しました " + out.file("set.par2"));
  EXPECT_TRUE(repaired);

  // Hours later: the missing segment is not asked for, the renamed file not
  // fetched anew.
  const int bodies = Bodies();
  now += 7200;
  reports.clear();
  EXPECT_EQ(Run(xml), NzbOutcome::kComplete);
  EXPECT_EQ(Bodies(), bodies);
  for (const auto& [name, bytes] : files)
    EXPECT_TRUE(test::ReadFile(out.file(name)) == bytes) << name;
}

// Of one poster's posting, a first NZB brings the files (one of them
// missing) and too few blocks: par2 says how many more it needs and nothing
// changes. A second NZB brings the recovery volume: the set is mended with
// the files the first one wrote.
TEST_F(NzbRunTest, Par2SetIsMendedWhenASecondNzbBringsItsRecoveryVolume) {
  test::TempDir src;
  const std::map<std::string, std::string> files = Par2Posting(src, 0);
  const auto entry = PosterEntry;
  std::string first = "<?xml version=\"1.0\"?>\n<nzb>\n", second = first;
  int64_t article = 0;
  for (const auto& e : std::filesystem::directory_iterator(src.path())) {
    const std::string name = e.path().filename();
    const std::string bytes = test::ReadFile(e.path());
    ++article;
    if (name != "b.bin")
      Post(article, test::Yenc(bytes, "=ybegin line=128 size=" + std::to_string(bytes.size()) + " name=" + name,
                               "=yend size=" + std::to_string(bytes.size())));
    (name.starts_with("set.vol") ? second : first) += entry(name, article);
  }
  first += "</nzb>\n";
  second += "</nzb>\n";
  par2 = true;
  EXPECT_EQ(Run(first), NzbOutcome::kIncomplete);
  EXPECT_FALSE(std::filesystem::exists(out.file("b.bin")));
  bool need = false;
  for (const std::string& r : reports) need |= r.find(" ブロック必要") != std::string::npos;
  EXPECT_TRUE(need);

  reports.clear();
  EXPECT_EQ(Run(second), NzbOutcome::kComplete);
  for (const auto& [name, bytes] : files)
    EXPECT_TRUE(test::ReadFile(out.file(name)) == bytes) << name;
  bool repaired = false;
  for (const std::string& r : reports) repaired |= r.starts_with("PAR2 修復しました " + out.file("set.par2"));
  EXPECT_TRUE(repaired);
}

TEST_F(NzbRunTest, FetchesEveryFileAndASecondRunFetchesNothing) {
  const std::string big = PostAll();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
  EXPECT_TRUE(test::ReadFile(out.file("old.zip")) == Data(6000, 2));
  EXPECT_TRUE(test::ReadFile(out.file("set.par2")) == Data(4000, 3));
  EXPECT_EQ(Bodies(), 6);
  ASSERT_EQ(results.size(), 3u);
  for (const NzbFileResult& r : results) EXPECT_TRUE(r.Complete()) << r.name;

  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  EXPECT_EQ(Bodies(), 6);
  for (const NzbFileResult& r : results) EXPECT_TRUE(r.Complete()) << r.name;
}

// Every file is named with its place, also on a run that had nothing left
// to fetch; a file moved away since is said so and fetched again.
TEST_F(NzbRunTest, FilesAreNamedAndOneMovedAwayIsFetchedAgain) {
  const std::string big = PostAll();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  auto said = [this](const std::string& text) {
    return std::find(reports.begin(), reports.end(), text) != reports.end();
  };
  for (const char* f : {"big.bin", "old.zip", "set.par2"})
    EXPECT_TRUE(said("完了 " + out.file(f))) << f << testing::PrintToString(reports);

  reports.clear();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  EXPECT_TRUE(said("完了済み " + out.file("big.bin"))) << testing::PrintToString(reports);
  EXPECT_EQ(Bodies(), 6);

  // The yEnc posting and the split uuencoded file go elsewhere.
  std::filesystem::rename(out.file("big.bin"), work.file("moved.bin"));
  std::filesystem::remove(out.file("old.zip"));
  reports.clear();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(said(out.file("big.bin") + " がありません（移動または削除）。もう一度取得します"))
      << testing::PrintToString(reports);
  EXPECT_EQ(Bodies(), 6 + 5);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
  EXPECT_TRUE(test::ReadFile(out.file("old.zip")) == Data(6000, 2));
  EXPECT_TRUE(said("完了 " + out.file("big.bin")));

  // And once only: the next run finds them where they are.
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  EXPECT_EQ(Bodies(), 6 + 5);
}

// A password-protected zip in two volumes' worth of segments, with the NZB's
// password: it comes out, the zip goes, and later runs neither fetch it again
// nor take it for a file moved away.
TEST_F(NzbRunTest, AnArchiveIsUnpackedWithTheNzbsPasswordAndNotFetchedAgain) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  ASSERT_TRUE(PostPackZip("-P 'pa ss'"));
  const auto seg = Segment;
  const std::string xml = "<?xml version=\"1.0\"?>\n<nzb><head><meta type=\"password\">pa ss</meta></head>"
                          "<file poster=\"p\" subject=\"pack.zip (1/2)\"><segments>" +
                          seg(1, 1) + seg(2, 2) + "</segments></file></nzb>\n";
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("inside.bin")) == Data(5000, 9));
  EXPECT_EQ(test::Listing(out.str()), Lines{"inside.bin"});
  auto said = [this](const std::string& text) {
    return std::find(reports.begin(), reports.end(), text) != reports.end();
  };
  EXPECT_TRUE(said("展開しました " + out.file("pack.zip") + "（1 ファイル、ボリュームと par2 の 1 ファイルを削除）"))
      << testing::PrintToString(reports);
  EXPECT_TRUE(said("展開 " + out.file("inside.bin")));

  reports.clear();
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_EQ(Bodies(), 2);
  EXPECT_TRUE(said("完了済み（展開して削除）" + out.file("pack.zip"))) << testing::PrintToString(reports);
  EXPECT_EQ(test::Listing(out.str()), Lines{"inside.bin"});
}

// With the volumes kept, a later run of the NZB unpacks a set only when it
// brought one of its volumes: the set a missing volume held back comes out
// then, from the volumes of both runs, and a run that brings nothing new
// unpacks nothing again.
TEST_F(NzbRunTest, ALaterRunUnpacksOnlyTheSetsItBroughtVolumesOf) {
  test::TempDir src;
  // The second volume ends where movie.bin ends. (libarchive reads no
  // volume under 512 bytes: note.txt is not tiny.)
  const std::vector<test::Rar5File> members = {{"movie.bin", Data(60000, 5)}, {"note.txt", Data(2000, 6)}};
  const Lines volumes = test::WriteRar5Volumes(src.file("set"), members, 30000);
  ASSERT_EQ(volumes.size(), 3u);
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>";
  for (size_t i = 0; i < volumes.size(); ++i) {
    const std::string id = Id(static_cast<int64_t>(i + 1));
    xml += "<file poster=\"p\" subject=\"" + volumes[i] + " (1/1)\"><segments><segment number=\"1\">" +
           id.substr(1, id.size() - 2) + "</segment></segments></file>";
  }
  xml += "</nzb>\n";
  for (size_t i = 0; i + 1 < volumes.size(); ++i)
    Post(static_cast<int64_t>(i + 1), test::Uuencode(test::ReadFile(src.file(volumes[i])), volumes[i]));
  unpack_remove = false;
  now = 1'000'000;
  ASSERT_EQ(Run(xml), NzbOutcome::kIncomplete) << testing::PrintToString(reports);
  EXPECT_FALSE(std::filesystem::exists(out.file("movie.bin")));

  Post(3, test::Uuencode(test::ReadFile(src.file(volumes[2])), volumes[2]));
  now += 3600;
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("movie.bin")) == Data(60000, 5));
  const Lines unpacked = {"movie.bin", "note.txt", volumes[0], volumes[1], volumes[2]};
  EXPECT_EQ(test::Listing(out.str()), unpacked);

  reports.clear();
  now += 3600;
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_EQ(test::Listing(out.str()), unpacked);
  for (const std::string& line : reports) EXPECT_FALSE(line.starts_with("展開")) << line;
}

// An unpack of the NZB's archive that a kill cut short is finished at the
// start of the NZB's next run, though that run is interrupted before it
// fetches anything; the journal learns that the zip went, so no later run
// fetches it again.
TEST_F(NzbRunTest, ACutUnpackIsFinishedAtTheStartOfTheNextRun) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  ASSERT_TRUE(PostPackZip(""));
  const auto seg = Segment;
  // later.bin (article 3) reaches the server only after a while.
  const std::string xml = "<?xml version=\"1.0\"?>\n<nzb>"
                          "<file poster=\"p\" subject=\"pack.zip (1/2)\"><segments>" + seg(1, 1) + seg(2, 2) +
                          "</segments></file><file poster=\"p\" subject=\"later.bin (1/1)\"><segments>" +
                          seg(1, 3) + "</segments></file></nzb>\n";
  now = 1'000'000;
  unpack = false;
  ASSERT_EQ(Run(xml), NzbOutcome::kIncomplete) << testing::PrintToString(reports);
  ASSERT_TRUE(std::filesystem::exists(out.file("pack.zip")));
  // What a kill leaves once the record of the unpack is on disk.
  std::string owner;
  for (const std::string& name : test::Listing(work.str()))
    if (name.starts_with("nzb-")) owner = name;
  ASSERT_FALSE(owner.empty());
  const ArchiveSet set{out.str(), {"pack.zip"}};
  const std::string record = Unpacker(work.str()).RecordPath(set);
  test::WriteFile(record, "A " + Hex(out.str()) + "\nV " + Hex("pack.zip") + "\nO " + Hex(owner) + "\nK 1\n");

  unpack = true;
  now += 3600;
  ASSERT_EQ(Run(xml, [] { return true; }), NzbOutcome::kInterrupted) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("inside.bin")) == Data(5000, 9));
  EXPECT_FALSE(std::filesystem::exists(out.file("pack.zip")));
  EXPECT_FALSE(std::filesystem::exists(record));

  Post(3, test::Uuencode(Data(300, 4), "later.bin"));
  now += 3600;
  reports.clear();
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  // The zip's two segments once, later.bin's twice (missing the first time).
  EXPECT_EQ(Bodies(), 4);
  EXPECT_NE(std::find(reports.begin(), reports.end(), "完了済み（展開して削除）" + out.file("pack.zip")),
            reports.end())
      << testing::PrintToString(reports);
  EXPECT_EQ(test::Listing(out.str()), (Lines{"inside.bin", "later.bin"}));
}

// A file par2 rebuilt because its posting was missing, brought by a later
// NZB of the same poster: the copy, numbered beside the rebuilt file, goes.
TEST_F(NzbRunTest, ALaterCopyOfAFilePar2RebuiltIsRemoved) {
  test::TempDir src;
  const std::map<std::string, std::string> files = Par2Posting(src, 5);
  const auto entry = PosterEntry;
  std::string first = "<?xml version=\"1.0\"?>\n<nzb>\n", second = first;
  int64_t article = 0;
  for (const auto& e : std::filesystem::directory_iterator(src.path())) {
    const std::string name = e.path().filename();
    const std::string bytes = test::ReadFile(e.path());
    Post(++article, test::Yenc(bytes, "=ybegin line=128 size=" + std::to_string(bytes.size()) + " name=" + name,
                               "=yend size=" + std::to_string(bytes.size())));
    (name == "b.bin" ? second : first) += entry(name, article);
  }
  first += "</nzb>\n";
  second += "</nzb>\n";
  par2 = true;
  ASSERT_EQ(Run(first), NzbOutcome::kComplete) << testing::PrintToString(reports);
  ASSERT_TRUE(test::ReadFile(out.file("b.bin")) == files.at("b.bin"));

  reports.clear();
  ASSERT_EQ(Run(second), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_FALSE(std::filesystem::exists(out.file("b_0.bin")));
  for (const auto& [name, bytes] : files) EXPECT_TRUE(test::ReadFile(out.file(name)) == bytes) << name;
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const std::string& r) {
    return r.find("名前違いの写しを削除 b_0.bin") != std::string::npos;
  })) << testing::PrintToString(reports);
}

// A posting of a.bin (30000 bytes in three yEnc parts, the second never
// posted) and a par2 set whose recovery blocks can rebuild the missing part
// but not the whole file; the NZB lists all of it, of one poster.
std::string PostKeptPosting(NzbRunTest& t, const std::string& a) {
  test::TempDir src;
  test::WriteFile(src.file("a.bin"), a);
  test::Par2Create(src.str(), {"-r50", "set.par2", "a.bin"});
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>\n<file poster=\"Poster &lt;p@x&gt;\" "
                    "subject=\"&quot;a.bin&quot; yEnc (1/3)\"><segments>" +
                    NzbRunTest::Segment(1, 1) + NzbRunTest::Segment(2, 2) + NzbRunTest::Segment(3, 3) +
                    "</segments></file>\n";
  for (int p : {0, 2}) {
    Lines lines = test::Yenc(a.substr(p * 10000, 10000),
                             "=ybegin part=" + std::to_string(p + 1) + " total=3 line=128 size=30000 name=a.bin",
                             "=yend size=10000 part=" + std::to_string(p + 1));
    lines.insert(lines.begin() + 1, "=ypart begin=" + std::to_string(p * 10000 + 1) +
                                        " end=" + std::to_string(p * 10000 + 10000));
    t.Post(p + 1, lines);
  }
  int64_t article = 3;
  for (const auto& e : std::filesystem::directory_iterator(src.path())) {
    const std::string name = e.path().filename();
    if (name == "a.bin") continue;
    const std::string bytes = test::ReadFile(e.path());
    t.Post(++article, test::Yenc(bytes, "=ybegin line=128 size=" + std::to_string(bytes.size()) + " name=" + name,
                                 "=yend size=" + std::to_string(bytes.size())));
    xml += NzbRunTest::PosterEntry(name, article);
  }
  return xml + "</nzb>\n";
}

// The child of the kill test below: a run of the NZB the parent left in its
// directory, with par2, in the parent's directories, killed where
// $TAMSO_KILL_AT says. Its own servers have no article at all.
using NzbKillChild = NzbRunTest;
TEST_F(NzbKillChild, RunWithPar2) {
  const char* parent = std::getenv("TAMSO_NZB_CHILD");
  if (!parent) GTEST_SKIP() << "run by a kill test";
  const std::string d = parent;
  out_dir = d + "out/";
  work_dir = d + "work/";
  now = std::stoll(test::ReadFile(d + "now"));
  par2 = true;
  Run(test::ReadFile(d + "nzb.xml"));
  ADD_FAILURE() << "not killed";
}

// A file whose segment is missing for good is kept as it is; par2 then
// rebuilds it from that copy's blocks and the copy goes. Killed after the
// removal's intent and before the removal, the run leaves the copy; the next
// run removes it, and the one after that does not remove it again (a file
// the user put there since under that name stays).
TEST_F(NzbRunTest, AKeptCopyPar2RebuiltGoesAlsoWhenAKillCutsItsRemoval) {
  namespace fs = std::filesystem;
  const std::string a = Data(30000, 11);
  const std::string xml = PostKeptPosting(*this, a);
  test::TempDir parent;
  out_dir = parent.file("out") + "/";
  work_dir = parent.file("work") + "/";
  fs::create_directories(parent.file("child-tmp"));
  // Missing in three runs an hour apart: the fourth, the child's, asks once
  // more and keeps the file.
  now = 1'000'000;
  for (int run = 1; run <= 3; ++run, now += 3600) ASSERT_EQ(Run(xml), NzbOutcome::kIncomplete);
  test::WriteFile(parent.file("nzb.xml"), xml);
  test::WriteFile(parent.file("now"), std::to_string(now));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t child = fork();
  if (child == 0) {
    freopen("/dev/null", "w", stdout);
    setenv("TAMSO_KILL_AT", "removing", 1);
    setenv("TAMSO_NZB_CHILD", parent.str().c_str(), 1);
    setenv("TMPDIR", parent.file("child-tmp").c_str(), 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=NzbKillChild.RunWithPar2", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(test::ReadFile(out_dir + "a.bin") == a);
  ASSERT_TRUE(fs::exists(out_dir + "a.bin.incomplete"));

  now += 60;
  reports.clear();
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_FALSE(fs::exists(out_dir + "a.bin.incomplete"));
  EXPECT_TRUE(test::ReadFile(out_dir + "a.bin") == a);
  for (const NzbFileResult& r : results) EXPECT_TRUE(r.Complete()) << r.name;

  test::WriteFile(out_dir + "a.bin.incomplete", "the user's own");
  reports.clear();
  ASSERT_EQ(Run(xml), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_EQ(test::ReadFile(out_dir + "a.bin.incomplete"), "the user's own");
}

// An NZB journal's removal of a kept copy is read back from disk: one that
// names anything but such a copy directly in the output directory touches
// nothing, says why, and is not tried again.
TEST_F(NzbRunTest, AKeptCopyRemovalNamingAnotherFileTouchesNothing) {
  PostAll();
  test::TempDir elsewhere;
  std::filesystem::create_directories(out.file("sub"));
  const Lines victims = {out.file("photo.jpg"), out.file(".hidden.incomplete"),
                         out.file("sub/a.bin.incomplete"), elsewhere.file("a.bin.incomplete")};
  std::string lines;
  for (size_t i = 0; i < victims.size(); ++i) {
    test::WriteFile(victims[i], "the victim's own bytes");
    lines += "I 1 " + Hex("k" + std::to_string(i)) + " 0 " + Hex(victims[i]) + "\n";
  }
  test::WriteFile(work.file("nzb-" + NzbDownload::KeyOf(Nzb()) + ".done"), lines);
  auto refused = [this] {
    return std::count_if(reports.begin(), reports.end(), [](const std::string& r) {
      return r.starts_with("中断された引き渡しを取り消しました");
    });
  };
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  for (const std::string& v : victims) EXPECT_EQ(test::ReadFile(v), "the victim's own bytes") << v;
  EXPECT_EQ(refused(), static_cast<ptrdiff_t>(victims.size())) << testing::PrintToString(reports);
  reports.clear();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  EXPECT_EQ(refused(), 0) << testing::PrintToString(reports);
}

// A segment that no server has is asked for again by later runs, an hour
// apart at least (articles take a while to reach every server), three times;
// only then is its file kept as it is.
TEST_F(NzbRunTest, AMissingSegmentIsAskedAgainThreeTimesThenItsFileKept) {
  const std::string big = PostAll();
  for (auto& s : spools)
    s->fault = [](const test::Command& c) -> std::optional<test::PeerSteps> {
      if (c.line != "BODY " + Id(2)) return std::nullopt;
      return test::PeerSteps{test::PeerStep::Line("430 no such article")};
    };
  auto asked = [this] {
    int n = 0;
    for (const auto& p : peers)
      for (const std::string& c : p->Commands()) n += c == "BODY " + Id(2);
    return n;
  };
  now = 1'000'000;
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(results[0].missing, 1u);
  EXPECT_EQ(results[0].missing_later, 1u);
  EXPECT_FALSE(results[0].kept);
  EXPECT_TRUE(results[1].Complete());
  bool reported = false;
  for (const std::string& r : reports) reported |= r.find("big.bin（欠落 1/3") != std::string::npos;
  EXPECT_TRUE(reported) << testing::PrintToString(reports);
  EXPECT_FALSE(std::filesystem::exists(out.file("big.bin.incomplete")));

  // Within the hour: not asked.
  now += 1800;
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  EXPECT_EQ(asked(), 1);
  // Three more runs an hour apart ask again; after the last it is missing
  // for good and the file is kept: the parts that came at their places,
  // zeros where the missing one belongs, no temporary file left.
  for (int run = 2; run <= 4; ++run) {
    SCOPED_TRACE(run);
    now += 3600;
    ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
    EXPECT_EQ(asked(), run);
    EXPECT_EQ(results[0].kept, run == 4);
  }
  const std::string expected = big.substr(0, 3000) + std::string(3000, '\0') + big.substr(6000);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin.incomplete")) == expected);
  EXPECT_EQ(test::Listing(out.str()),
            (std::vector<std::string>{"big.bin.incomplete", "old.zip", "set.par2"}));
  now += 7 * 86400;
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  EXPECT_EQ(asked(), 4);
  EXPECT_TRUE(results[0].kept);
}

// The segment reaches the servers after all: a later run completes the file.
TEST_F(NzbRunTest, ASegmentMissingAtFirstCompletesItsFileLater) {
  const std::string big = PostAll();
  for (auto& s : spools)
    s->fault = [](const test::Command& c) -> std::optional<test::PeerSteps> {
      if (c.line != "BODY " + Id(2)) return std::nullopt;
      return test::PeerSteps{test::PeerStep::Line("430 no such article")};
    };
  now = 1'000'000;
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  for (auto& s : spools) s->fault = nullptr;
  now += 3600;
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
}

// A segment that merely failed this time (the server refused it) leaves the
// yEnc file unfinished where the next run can complete it.
TEST_F(NzbRunTest, AFailedSegmentLeavesTheFileToTheNextRun) {
  const std::string big = PostAll();
  for (auto& s : spools)
    s->fault = [](const test::Command& c) -> std::optional<test::PeerSteps> {
      if (c.line != "BODY " + Id(2)) return std::nullopt;
      return test::PeerSteps{test::PeerStep::Line("503 try later")};
    };
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  EXPECT_FALSE(results[0].kept);
  EXPECT_FALSE(std::filesystem::exists(out.file("big.bin.incomplete")));
  // No split-part copies: yEnc parts go straight into their file.
  for (const std::string& name : test::Listing(work.str())) EXPECT_FALSE(name.ends_with(".sep")) << name;
  for (auto& s : spools) s->fault = nullptr;
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
}

// The short last part of a posting is all the first run gets: it waits
// aside (the posting's file stays empty) and the next run, with the parts
// before it, moves it in.
TEST_F(NzbRunTest, AShortLastPartWaitsAsideUntilTheRunThatCompletesIt) {
  const std::string whole = Data(6050, 4);
  for (int p = 0; p < 3; ++p) {
    const size_t begin = static_cast<size_t>(p) * 3000, length = p < 2 ? 3000 : 50;
    Lines lines = test::Yenc(whole.substr(begin, length),
                             "=ybegin part=" + std::to_string(p + 1) +
                                 " total=3 line=128 size=6050 name=tail.bin",
                             "=yend size=" + std::to_string(length) + " part=" + std::to_string(p + 1));
    lines.insert(lines.begin() + 1, "=ypart begin=" + std::to_string(begin + 1) +
                                        " end=" + std::to_string(begin + length));
    Post(p + 1, lines);
  }
  const std::string nzb = Nzb().substr(0, Nzb().find("<file poster=\"p\" subject=\"old.zip")) + "</nzb>\n";
  for (auto& s : spools)
    s->fault = [](const test::Command& c) -> std::optional<test::PeerSteps> {
      if (c.line != "BODY " + Id(1) && c.line != "BODY " + Id(2)) return std::nullopt;
      return test::PeerSteps{test::PeerStep::Line("503 try later")};
    };
  ASSERT_EQ(Run(nzb), NzbOutcome::kIncomplete);
  int aside = 0;
  for (const std::string& name : test::Listing(work.str())) aside += name.ends_with(".aside");
  EXPECT_EQ(aside, 1);
  for (const std::string& name : test::Listing(out.str()))
    EXPECT_EQ(std::filesystem::file_size(out.file(name)), 0u) << name;
  for (auto& s : spools) s->fault = nullptr;
  ASSERT_EQ(Run(nzb), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("tail.bin")) == whole);
  for (const std::string& name : test::Listing(work.str())) EXPECT_FALSE(name.ends_with(".aside")) << name;
}

TEST_F(NzbRunTest, AnInterruptedDownloadGoesOnWhereItStopped) {
  const std::string big = PostAll();
  int taken = 0;
  ASSERT_EQ(Run(Nzb(), [&taken] { return taken++ == 3; }), NzbOutcome::kInterrupted);
  EXPECT_FALSE(std::filesystem::exists(out.file("set.par2")));
  const int first = Bodies();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
  EXPECT_TRUE(test::ReadFile(out.file("set.par2")) == Data(4000, 3));
  // Only what the first run had not stored was fetched again.
  EXPECT_EQ(Bodies() - first, 3);
}

TEST_F(NzbRunTest, AFileThatFailsItsCheckIsKeptAndNamed) {
  PostAll();
  for (auto& s : spools)
    s->AddArticle(kGroup, 6,
                  {{"Subject: x"},
                   test::Yenc(Data(4000, 3), "=ybegin line=128 size=4000 name=set.par2",
                              "=yend size=4000 crc32=00000000")});
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  EXPECT_TRUE(std::filesystem::exists(out.file("set.par2")));
  EXPECT_TRUE(results[2].damaged);
  bool reported = false;
  for (const std::string& r : reports) reported |= r.find("不完全: set.par2") != std::string::npos;
  EXPECT_TRUE(reported);
}

// The posting's file gone between runs (removed by the user): the next run
// begins the posting anew, says so and fetches its stored segments again;
// interrupted right then, the run after it still knows they are wanted. The
// journal names the record by name only.
TEST_F(NzbRunTest, APostingWhoseFileHasGoneIsFetchedAgain) {
  const std::string big = PostAll();
  for (auto& s : spools)
    s->fault = [](const test::Command& c) -> std::optional<test::PeerSteps> {
      if (c.line != "BODY " + Id(2)) return std::nullopt;
      return test::PeerSteps{test::PeerStep::Line("503 try later")};
    };
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
  const std::string journal = work.file("nzb-" + NzbDownload::KeyOf(Nzb()) + ".done");
  const std::string lines = test::ReadFile(journal);
  EXPECT_NE(lines.find("y 0 yenc_"), std::string::npos) << lines;
  EXPECT_EQ(lines.find('/'), std::string::npos) << lines;
  bool removed = false;
  for (const std::string& name : test::Listing(out.str()))
    if (name.starts_with(".tamso-yenc-")) removed = std::filesystem::remove(out.file(name));
  ASSERT_TRUE(removed);

  for (auto& s : spools) s->fault = nullptr;
  int taken = 0;
  ASSERT_EQ(Run(Nzb(), [&taken] { return taken++ == 1; }), NzbOutcome::kInterrupted);
  bool said = false;
  for (const std::string& r : reports) said |= r.find("begun anew") != std::string::npos;
  EXPECT_TRUE(said) << testing::PrintToString(reports);
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
  // Done now: a further run fetches nothing.
  const int before = Bodies();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete);
  EXPECT_EQ(Bodies(), before);
}

// A journal line naming a record elsewhere (by its path, as earlier versions
// wrote them, or by a name with a directory in it) makes the run open
// nothing there: the file that record names stays where it is.
TEST_F(NzbRunTest, AJournalLineNamingAForeignRecordTouchesNothing) {
  PostAll();
  test::TempDir elsewhere;
  const std::string name = "yenc_0123456789abcdef.yset";
  const std::string victim = elsewhere.file("victim.txt");
  const std::string record = elsewhere.file(name);
  const std::string journal = work.file("nzb-" + NzbDownload::KeyOf(Nzb()) + ".done");
  for (const std::string& line : {"y 0 " + Hex(record), "y 0 ../" +
                                      elsewhere.path().filename().string() + "/" + name}) {
    SCOPED_TRACE(line);
    test::WriteFile(victim, "the victim's own bytes");
    test::WriteFile(record, test::YencRecordLine("Y1 " + Hex("big.bin") + " " + Hex("big.bin") +
                                                 " 9000 3 " + Hex(victim)) +
                                test::YencRecordLine("P 1 1 3000 00000000"));
    // Every segment of the file missing for good (asked in four runs): the
    // run keeps what its record has.
    test::WriteFile(journal, line + "\nm 0 1 4 0\nm 0 2 4 0\nm 0 3 4 0\n");
    ASSERT_EQ(Run(Nzb()), NzbOutcome::kIncomplete);
    EXPECT_EQ(test::ReadFile(victim), "the victim's own bytes");
    EXPECT_FALSE(std::filesystem::exists(out.file("big.bin.incomplete")));
    std::filesystem::remove(journal);
  }
}

// The set-up the window and tamso-run share: the server, directories and
// login come from the settings, and the stored login is sent only with USERR.
TEST_F(NzbRunTest, FetchNzbFileTakesTheServerAndTheLoginRuleFromTheSettings) {
  PostAll();
  test::WriteFile(out.file("a.nzb"), Nzb());
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login);
    std::filesystem::remove_all(out.file("got"));
    if (login) spools[0]->RequireLogin("anna", "secret");
    Settings settings;
    settings.SetText("ADDR", "127.0.0.1");
    settings.SetText("PORT", std::to_string(peers[0]->port()));
    settings.SetInt("CONN", 1);
    settings.SetText("OUTD", out.file("got"));
    settings.SetText("WRKD", work.str());
    settings.SetText("USER", "anna");
    settings.SetText("PASS", "secret");
    settings.SetBool("USERR", login);
    std::filesystem::create_directory(out.file("got"));
    NzbFetch fetch;
    fetch.Report = [this](const std::string& s) { reports.push_back(s); };
    std::string failure;
    TDecode decoder;
    EXPECT_EQ(FetchNzbFile(out.file("a.nzb"), settings, decoder, fetch, failure),
              NzbOutcome::kComplete)
        << testing::PrintToString(reports);
    EXPECT_TRUE(std::filesystem::exists(out.file("got/big.bin")));
    bool sent_login = false;
    for (const std::string& c : peers[0]->Commands())
      sent_login |= c.starts_with("authinfo user anna");
    EXPECT_EQ(sent_login, login);
    // A second pass finds the journal beside the first in the work directory.
    std::filesystem::remove_all(work.path());
    std::filesystem::create_directory(work.path());
  }

  Settings settings;
  NzbFetch fetch;
  fetch.Report = [this](const std::string& s) { reports.push_back(s); };
  std::string failure;
  TDecode decoder;
  EXPECT_EQ(FetchNzbFile(out.file("none.nzb"), settings, decoder, fetch, failure),
            NzbOutcome::kUnreadable);
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(reports.back(), failure);
}

// Connections whose TLS handshakes stall are tried again, not given up as a
// refused login; the download completes.
TEST_F(NzbRunTest, AStalledTlsHandshakeIsTriedAgain) {
  test::TestAuthority authority;
  test::WriteFile(work.file("ca.pem"), authority.pem());
  const test::TestCertificate cert = authority.Issue();
  // Every first handshake waits in vain: before any connection was up.
  for (auto& p : peers) {
    p->UseTls(cert);
    p->Pause(1200ms);
  }
  const std::string ca = work.file("ca.pem");
  tune = [ca](T_NNTP& client) {
    client.Tls = TTlsMode::Implicit;
    client.TlsCaFile = ca;
  };
  idle = 500ms;
  const std::string big = PostAll();
  ASSERT_EQ(Run(Nzb()), NzbOutcome::kComplete) << testing::PrintToString(reports);
  EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
  EXPECT_TRUE(given_up.empty()) << testing::PrintToString(given_up);
}

// --- backup servers ---------------------------------------------------------------

// What the main server and one backup answer about segment 2 of big.bin.
struct BackupCase {
  const char* name;
  std::function<void(NzbRunTest&, FaultySpool& backup, FetchPool::Server& server)> setup;
  NzbOutcome outcome;
  int asked_of_main;    // BODY of segment 2 on the main server
  int asked_of_backup;  // BODY of segment 2 on the backup
  size_t missing, failed;
};

class NzbBackupTest : public NzbRunTest, public ::testing::WithParamInterface<BackupCase> {
 protected:
  ~NzbBackupTest() override { backup_peer.SetResponder(nullptr); }
  FaultySpool backup;
  NntpPeer backup_peer;
};

// The main server answers BODY of segment 2 with `steps` every time.
void MainAnswers(NzbRunTest& t, std::function<test::PeerSteps(FaultySpool&)> steps) {
  for (auto& spool : t.spools) {
    FaultySpool* s = spool.get();
    s->fault = [s, steps](const test::Command& c) -> std::optional<test::PeerSteps> {
      if (c.line != "BODY " + Id(2)) return std::nullopt;
      return steps(*s);
    };
  }
}

test::PeerSteps Missing(FaultySpool&) { return {test::PeerStep::Line("430 no such article")}; }

TEST_P(NzbBackupTest, SegmentTwoEndsAsTheServersSay) {
  const BackupCase& c = GetParam();
  const std::string big = PostAll();
  FetchPool::Server server{1, 1, "backup", [this](T_NNTP& client, int) {
                             client.Hostname = "127.0.0.1";
                             client.Port = backup_peer.port();
                             client.IdleTimeout = 5s;
                           }};
  backup_peer.SetResponder(&backup);
  c.setup(*this, backup, server);
  backups = {server};
  ASSERT_EQ(Run(Nzb()), c.outcome) << testing::PrintToString(reports);
  int asked = 0;
  for (const std::string& cmd : backup_peer.Commands()) asked += cmd == "BODY " + Id(2);
  EXPECT_EQ(asked, c.asked_of_backup);
  int on_main = 0;
  for (const auto& p : peers)
    for (const std::string& cmd : p->Commands()) on_main += cmd == "BODY " + Id(2);
  EXPECT_EQ(on_main, c.asked_of_main);
  for (const std::string& cmd : backup_peer.Commands())
    EXPECT_TRUE(!cmd.starts_with("BODY") || cmd == "BODY " + Id(2)) << cmd;
  EXPECT_EQ(results[0].missing, c.missing);
  EXPECT_EQ(results[0].failed, c.failed);
  if (c.outcome == NzbOutcome::kComplete) {
    EXPECT_TRUE(test::ReadFile(out.file("big.bin")) == big);
    // The account names where the segments came from.
    bool named = false;
    for (const std::string& r : reports)
      named |= r.starts_with("NZB 取得元: main ") && r.find("backup " + std::to_string(asked)) != std::string::npos;
    EXPECT_TRUE(named) << testing::PrintToString(reports);
  } else {
    EXPECT_FALSE(std::filesystem::exists(out.file("big.bin")));
  }
  EXPECT_TRUE(test::ReadFile(out.file("old.zip")) == Data(6000, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NzbBackupTest,
    ::testing::Values(
        BackupCase{"MissingOnTheMainOnly",
                   [](NzbRunTest& t, FaultySpool& b, FetchPool::Server&) {
                     MainAnswers(t, Missing);
                     b.AddArticle(kGroup, 2, {{"Subject: x"}, t.posted[2]});
                   },
                   NzbOutcome::kComplete, 1, 1, 0, 0},
        BackupCase{"MissingOnBoth",
                   [](NzbRunTest& t, FaultySpool&, FetchPool::Server&) { MainAnswers(t, Missing); },
                   NzbOutcome::kIncomplete, 1, 1, 1, 0},
        BackupCase{"BackupDown",
                   [](NzbRunTest& t, FaultySpool&, FetchPool::Server& server) {
                     MainAnswers(t, Missing);
                     const uint16_t closed = NntpPeer().port();
                     server.setup = [closed](T_NNTP& client, int) {
                       client.Hostname = "127.0.0.1";
                       client.Port = closed;
                     };
                   },
                   NzbOutcome::kIncomplete, 1, 0, 0, 1},
        BackupCase{"BackupRefusesTheLogin",
                   [](NzbRunTest& t, FaultySpool& b, FetchPool::Server& server) {
                     MainAnswers(t, Missing);
                     b.AddArticle(kGroup, 2, {{"Subject: x"}, t.posted[2]});
                     b.RequireLogin("anna", "secret");
                     auto plain = server.setup;
                     server.setup = [plain](T_NNTP& client, int index) {
                       plain(client, index);
                       client.User = "anna";
                       client.Password = "wrong";
                     };
                   },
                   NzbOutcome::kIncomplete, 1, 0, 0, 1},
        BackupCase{"MainNamesAnotherMessageId",
                   [](NzbRunTest& t, FaultySpool& b, FetchPool::Server&) {
                     MainAnswers(t, [](FaultySpool& s) {
                       test::PeerSteps steps = s.NewsSpool::OnCommand("BODY " + Id(3));
                       return steps;
                     });
                     b.AddArticle(kGroup, 2, {{"Subject: x"}, t.posted[2]});
                   },
                   NzbOutcome::kComplete, 3, 1, 0, 0},
        BackupCase{"MainSendsAnotherPart",
                   [](NzbRunTest& t, FaultySpool& b, FetchPool::Server&) {
                     // Segment 3's body under segment 2's Message-ID.
                     MainAnswers(t, [](FaultySpool& s) {
                       test::PeerSteps steps = s.NewsSpool::OnCommand("BODY " + Id(3));
                       steps[0] = test::PeerStep::Line("222 0 " + Id(2));
                       return steps;
                     });
                     b.AddArticle(kGroup, 2, {{"Subject: x"}, t.posted[2]});
                   },
                   NzbOutcome::kComplete, 3, 1, 0, 0},
        BackupCase{"MainTricklesOnce",
                   [](NzbRunTest& t, FaultySpool&, FetchPool::Server&) {
                     t.idle = 1s;
                     auto once = std::make_shared<bool>(false);
                     MainAnswers(t, [once](FaultySpool& s) {
                       if (std::exchange(*once, true)) return s.NewsSpool::OnCommand("BODY " + Id(2));
                       test::PeerSteps steps{test::PeerStep::Line("222 0 " + Id(2))};
                       for (int i = 0; i < 60; ++i) {
                         steps.push_back(test::PeerStep::Pause(100ms));
                         steps.push_back(test::PeerStep::Send("x"));
                       }
                       return steps;
                     });
                   },
                   NzbOutcome::kComplete, 2, 0, 0, 0},
        BackupCase{"MainsCrcFails",
                   [](NzbRunTest& t, FaultySpool& b, FetchPool::Server&) {
                     b.AddArticle(kGroup, 2, {{"Subject: x"}, t.posted[2]});
                     Lines bad = t.posted[2];
                     bad.back() += " pcrc32=00000000";
                     for (auto& spool : t.spools) spool->AddArticle(kGroup, 2, {{"Subject: x"}, bad});
                   },
                   NzbOutcome::kComplete, 1, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamso
