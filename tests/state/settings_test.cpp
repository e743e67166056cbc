/*
 * Tests the Settings model and its INI file. LoadSettings fills a model from a file, WriteSettings
 * writes it back, and the model knows each key's type, default and range. A missing key takes its
 * key default, a value outside a spin range is clamped, and an unreadable number falls back to the
 * key default, while a model that was never loaded holds designed values. Passwords are stored
 * scrambled with digits taken from a machine id, so the fixture points SetMachineIdPath at a file
 * it writes and restores the system path afterwards.
 */
#include "state/settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "state/dates.h"
#include "state/password.h"

namespace tamso {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine whose id ends in 12345: offsets 1, 2, 3, 4, 5.
    test::WriteFile(dir.file("machine-id"), "0123456789abcdef0123456789a12345\n");
    SetMachineIdPath(dir.file("machine-id"));
  }
  // SetMachineIdPath sets state that outlives the test, so each test hands back the system path.
  void TearDown() override { SetMachineIdPath("/etc/machine-id"); }

  std::string Ini() const { return dir.file("tamso.ini"); }
  // Loads a file holding `bytes` into a fresh model.
  Settings LoadFrom(const std::string& bytes, bool* state = nullptr) {
    test::WriteFile(Ini(), bytes);
    Settings s;
    // False for a missing file and for designed.ini, true for a file with STATE=1 under [FORM];
    // state passes the result out.
    bool r = LoadSettings(s, Ini());
    if (state) *state = r;
    return s;
  }

  test::TempDir dir;
};

TEST_F(SettingsTest, WithoutFileDesignedValuesStandAndWindowsGoToTheCorner) {
  Settings s;
  // Positions are set first, so the reset to (0, 0) below is the load's doing.
  for (int w = 1; w <= kWindowCount; ++w) s.Position(w) = {w * 10, w * 20};
  EXPECT_FALSE(LoadSettings(s, Ini()));
  for (int w = 1; w <= kWindowCount; ++w) EXPECT_EQ(s.Position(w), (WindowPosition{0, 0})) << w;
  EXPECT_EQ(s.GetText("WRKD"), "c:\\tmp\\work");
  // Designed empty, not the fields' own names: those would go to the server as a login.
  EXPECT_EQ(s.GetText("USER"), "");
  EXPECT_EQ(s.GetText("PASS"), "");
  // The designed DSIZE is 5; a file lacking the key gives 10.
  EXPECT_EQ(s.GetInt("DSIZE"), 5);
  EXPECT_FALSE(s.GetBool("OUTS"));
}

TEST_F(SettingsTest, FirstWriteCreatesEveryKeyForItsOwnerOnly) {
  Settings s;
  LoadSettings(s, Ini());
  WriteSettings(s, Ini());
  // Writing a model loaded from no file produces designed.ini byte for byte.
  EXPECT_EQ(test::ReadFile(Ini()), test::ReadFile(TAMSO_TEST_DATA "/designed.ini"));
  struct stat st {};
  ASSERT_EQ(stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The LAST of a fresh model is day 0; the 1975 rule moved it.
  EXPECT_EQ(s.GetDate("LAST"), 36524);
}

TEST_F(SettingsTest, WrittenFileReadsBackAndRewritesByteForByte) {
  const std::string original = test::ReadFile(TAMSO_TEST_DATA "/designed.ini");
  bool state = true;
  // state starts true, so reading false afterwards proves the load set it.
  Settings s = LoadFrom(original, &state);
  EXPECT_FALSE(state);
  EXPECT_EQ(s.GetText("PASS"), "");
  EXPECT_EQ(s.GetText("WRKD"), "c:\\tmp\\work");
  EXPECT_EQ(FormatShortDate(s.GetDate("LAST")), "1999/12/30");
  WriteSettings(s, Ini());
  EXPECT_EQ(test::ReadFile(Ini()), original);
}

TEST_F(SettingsTest, MissingKeysTakeTheKeyDefaultNotTheDesignedValue) {
  Settings s = LoadFrom("[INFO]\r\nADDR=news.example.org\r\n");
  EXPECT_EQ(s.GetText("ADDR"), "news.example.org");
  // c:\tmp is WRKD's key default, unlike the designed c:\tmp\work.
  EXPECT_EQ(s.GetText("WRKD"), "c:\\tmp");
  EXPECT_TRUE(s.GetBool("OUTS"));
  EXPECT_FALSE(s.GetBool("DSIZ"));
  EXPECT_FALSE(s.GetBool("SEP"));
  EXPECT_EQ(s.GetInt("DSIZE"), 10);
  EXPECT_EQ(s.GetInt("DEPN"), 10);
  EXPECT_EQ(s.GetInt("SIZE"), 1);  // key default 0, shown at the spin field's bound
  EXPECT_EQ(s.GetText("USER"), "");
  EXPECT_EQ(s.GetText("PASS"), "");
  EXPECT_EQ(s.GetDate("LAST"), Today());
}

TEST_F(SettingsTest, MainWindowKeysAreSwappedAndOthersDefaultToIt) {
  test::WriteFile(Ini(), "[FORM]\r\nGX=100\r\nGY=200\r\nF6X=30\r\nF4X=999\r\nF4Y=999\r\n");
  Settings s;
  s.Position(kWaitWindow) = {7, 8};
  LoadSettings(s, Ini());
  // GX goes to y and GY to x, so 100 and 200 read back as (200, 100).
  EXPECT_EQ(s.Position(kMainWindow), (WindowPosition{200, 100}));
  // The file gives the settings dialog only its x (30), so its y is the main window's 100. The
  // split status viewer has no keys and takes (200, 100) whole.
  EXPECT_EQ(s.Position(kSettingsDialog), (WindowPosition{30, 100}));
  EXPECT_EQ(s.Position(kSplitStatusViewer), (WindowPosition{200, 100}));
  EXPECT_EQ(s.Position(kWaitWindow), (WindowPosition{7, 8}));  // F4X/F4Y are never read

  s.Position(kMainWindow) = {11, 22};
  s.Position(kWaitWindow) = {33, 44};
  WriteSettings(s, Ini());
  const std::string out = test::ReadFile(Ini());
  // Writing swaps back: x 11 goes out as GY and y 22 as GX.
  EXPECT_NE(out.find("GX=22\r\nGY=11\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("F4X=33\r\nF4Y=44\r\n"), std::string::npos) << out;
}

TEST_F(SettingsTest, ValuesOutsideSpinRangesAndUnreadableNumbers) {
  Settings s = LoadFrom(
      "[INFO]\r\nHOUR=99\r\nMINS=-3\r\nSAVE=0\r\nAUTO=2\r\n"
      "[DECO]\r\nDSIZE=0\r\nDEPN=x7\r\nSIZE=501\r\nDECO=yes\r\n[FORM]\r\nSTATE=1\r\n");
  // HOUR 99 clamps to its maximum 23, MINS -3 to 0, DSIZE 0 to its minimum 1, and SIZE 501 to 500.
  EXPECT_EQ(s.GetInt("HOUR"), 23);
  EXPECT_EQ(s.GetInt("MINS"), 0);
  EXPECT_EQ(s.GetInt("DSIZE"), 1);
  EXPECT_EQ(s.GetInt("DEPN"), 10);  // not a number: key default
  EXPECT_EQ(s.GetInt("SIZE"), 500);
  EXPECT_FALSE(s.GetBool("SAVE"));
  EXPECT_TRUE(s.GetBool("AUTO"));  // any non-zero number
  EXPECT_TRUE(s.GetBool("DECO"));  // not a number: key default
  bool state = false;
  // STATE=1 under [FORM] is what makes LoadSettings return true.
  LoadFrom("[FORM]\r\nSTATE=1\r\n", &state);
  EXPECT_TRUE(state);
}

TEST_F(SettingsTest, BothSizeKeysSetChoosesTheSecond) {
  Settings s = LoadFrom("[DECO]\r\nSIZE1=1\r\nSIZE2=1\r\n");
  // When both are set on load the second wins, and setting SIZE1 afterwards clears SIZE2: at most
  // one is on.
  EXPECT_FALSE(s.GetBool("SIZE1"));
  EXPECT_TRUE(s.GetBool("SIZE2"));
  s.SetBool("SIZE1", true);
  EXPECT_FALSE(s.GetBool("SIZE2"));
}

TEST_F(SettingsTest, LoadingRunsTheHandlersOfChangedControlsInLoadOrder) {
  test::WriteFile(Ini(), "[INFO]\r\nAUTO=1\r\n[DECO]\r\nUSERR=1\r\nDECO=0\r\n");
  Settings s;
  std::vector<std::string> changed;
  s.SetChangeHandler([&](const SettingKey& k) { changed.emplace_back(k.name); });
  LoadSettings(s, Ini());
  // Only keys whose value differs from the designed one report a change.
  const std::vector<std::string> expected = {"WRKD", "AUTO", "LAST", "DSIZ", "DSIZE", "USERR",
                                             "DECO", "OUTS", "SEP",  "DEPN", "SIZE"};
  EXPECT_EQ(changed, expected);
}

TEST_F(SettingsTest, LastDateGetsThe1975Rule) {
  struct Case {
    const char* stored;
    const char* read;
  } cases[] = {
      {"1900/01/15", "2000/01/15"}, {"1901/01/01", "2000/12/31"}, {"1975/01/01", "2074/12/31"},
      {"1975/01/02", "1975/01/02"}, {"2024/2/29", "2024/02/29"},  {"98/05/01", "1998/05/01"},
      {"00/01/15", "2000/01/15"},
  };
  // Dates up to 1975/01/01 move ahead: 1900/01/15 reads 2000/01/15 and 1975/01/01 reads
  // 2074/12/31, while 1975/01/02 stays. Two-digit years 98 and 00 read as 1998 and 2000, and a
  // one-digit month reads back padded.
  for (const auto& c : cases) {
    Settings s = LoadFrom(std::string("[INFO]\r\nLAST=") + c.stored + "\r\n");
    EXPECT_EQ(FormatShortDate(s.GetDate("LAST")), c.read) << c.stored;
  }
  // Wrong separators, a day that does not exist, a month above 12, an empty value and a word all
  // fall back to today.
  for (const char* bad : {"2024-01-05", "2023/02/29", "01/13/2024", "", "today"}) {
    Settings s = LoadFrom(std::string("[INFO]\r\nLAST=") + bad + "\r\n");
    EXPECT_EQ(s.GetDate("LAST"), Today()) << bad;
  }
}

TEST_F(SettingsTest, WritingAppliesThe1975RuleFirst) {
  Settings s;
  // Half a day past 1960/03/01; the write moves it to 2060/02/29 in the model as well as in the
  // file.
  s.SetDate("LAST", DateFromYmd(1960, 3, 1) + 0.5);
  WriteSettings(s, Ini());
  EXPECT_EQ(FormatShortDate(s.GetDate("LAST")), "2060/02/29");
  EXPECT_NE(test::ReadFile(Ini()).find("LAST=2060/02/29\r\n"), std::string::npos);
}

TEST_F(SettingsTest, PasswordSurvivesWriteAndReadOnTheSameMachine) {
  // An empty password, 31 bytes, more than 32 bytes, blanks at the ends, quotes and double-byte
  // text must each come back unchanged.
  const std::string passwords[] = {
      "", "secret", "1234567890123456789012345678901",
      "a password of more than thirty-two bytes is kept whole",
      " blank at both ends ", "\"quoted\"", "\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68",  // パスワード
  };
  for (const std::string& p : passwords) {
    Settings s;
    s.SetText("PASS", p);
    WriteSettings(s, Ini());
    Settings back;
    LoadSettings(back, Ini());
    EXPECT_EQ(back.GetText("PASS"), p) << p;
  }
}

TEST_F(SettingsTest, PasswordWhoseScrambledFormBreaksTheFileIsNeverStoredCut) {
  // Hex letters of a machine id give offsets up to 54, so Shift-JIS bytes
  // wrap round to control bytes.
  test::WriteFile(dir.file("hex-id"), "0123456789abcdef0123456789afffff\n");
  SetMachineIdPath(dir.file("hex-id"));
  const std::string to_cr = "\x82\xd7";          // scrambles to a CR at the end
  const std::string to_lf = "\x82\xd4\x82\xa0";  // scrambles to an LF in the middle
  const std::string to_nul = "\xca";              // 0xca + 54 wraps round to 0
  // Each scrambled form is checked first, so the storable test below is seen to refuse exactly
  // these.
  ASSERT_EQ(ScramblePassword(to_cr).back(), '\r');
  ASSERT_EQ(ScramblePassword(to_lf)[1], '\n');
  ASSERT_EQ(ScramblePassword(to_nul), "");
  for (const std::string& p : {to_cr, to_lf, to_nul}) EXPECT_FALSE(PasswordStorable(p)) << p;
  EXPECT_TRUE(PasswordStorable("\x82\xa0secret"));

  Settings s;
  s.SetText("PASS", "secret");
  // A storable password is written first; each refused one below must leave it in the file.
  WriteSettings(s, Ini());
  for (const std::string& p : {to_cr, to_lf, to_nul}) {
    s.SetText("PASS", p);
    WriteSettings(s, Ini());
    Settings back;
    LoadSettings(back, Ini());
    EXPECT_EQ(back.GetText("PASS"), "secret");  // the stored one stays whole
  }
}

TEST_F(SettingsTest, PasswordIsScrambledWithTheMachineDigits) {
  // The last five characters of the fixture's id, 12345, give the offsets 1 to 5, used in turn.
  EXPECT_EQ(MachineDigits(), "12345");
  // Each byte gains the next offset, cycling: M+1 = N, a+2 = c, s+3 = v, k+4 = o, E+5 = J, then
  // d+1 = e, i+2 = k, t+3 = w, 1+4 = 5.
  EXPECT_EQ(ScramblePassword("MaskEdit1"), "NcvoJekw5");
  EXPECT_EQ(UnscramblePassword("NcvoJekw5"), "MaskEdit1");
  // A byte that scrambles to zero cuts the stored text there.
  EXPECT_EQ(ScramblePassword(std::string("ab\xFD" "cd")), "bd");

  // Another machine reads another text.
  test::WriteFile(dir.file("other-id"), "00000000000000000000000000099999\n");
  SetMachineIdPath(dir.file("other-id"));
  EXPECT_NE(UnscramblePassword("NcvoJekw5"), "MaskEdit1");

  // A short id is padded with zero bytes; no id at all gives the default.
  test::WriteFile(dir.file("short-id"), "12\n");
  SetMachineIdPath(dir.file("short-id"));
  // An id of "12" yields the characters 1 and 2 followed by three zero bytes.
  EXPECT_EQ(MachineDigits(), std::string("12\0\0\0", 5));
  SetMachineIdPath(dir.file("missing"));
  EXPECT_EQ(MachineDigits(), "53217");
  SetDefaultMachineDigits("00000");
  // With digits that are all '0', every offset is 0 and the text scrambles to itself.
  EXPECT_EQ(ScramblePassword("plain"), "plain");
  SetDefaultMachineDigits("53217");
}

TEST_F(SettingsTest, ExistingFileKeepsForeignLinesAndKeyPlaces) {
  Settings s = LoadFrom(test::ReadFile(TAMSO_TEST_DATA "/foreign.ini"));
  EXPECT_EQ(s.GetText("ADDR"), "news.example.org");
  s.SetDate("LAST", DateFromYmd(2026, 12, 12));
  s.SetText("ADDR", "news.example.net");
  WriteSettings(s, Ini());
  // The rewrite keeps the hand-kept file's LF line ends, comment lines, lower-case spellings,
  // spacing around '=', the unknown PROXY key and the [Other] section. Only the values that were
  // set change; missing keys follow those already in their section, and missing sections go at the
  // end.
  std::string expected =
      "; settings kept by hand\n[info]\naddr = news.example.net\nport=119\n"
      "; the proxy of the office\nPROXY=10.0.0.1\n"
      "SAVE=1\nOUTD=c:\\tmp\nWRKD=c:\\tmp\nAUTO=0\nHOUR=7\nMINS=55\nLAST=2026/12/12\n"
      "TLS=0\nTLSCA=\nTLSPIN=\nCONN=1\n"
      "\n[Form]\ngx=100\ngy=200\nF4X=0\nF4Y=0\nF2X=5\nF2Y=100\n";
  // Windows 3 upward, other than the wait window, have no keys in the file, so each is written
  // with the main window's position: x 200, y 100.
  for (int w = 3; w <= kWindowCount; ++w)
    if (w != kWaitWindow)
      expected += "F" + std::to_string(w) + "X=200\nF" + std::to_string(w) + "Y=100\n";
  expected +=
      "STATE=0\n\n[Other]\nKey=kept\n"
      "\n[DECO]\nFROM=0\nOMIT=1\nFROMW=0\nDIR=1\nWORK=1\nAREC=1\nDSIZ=0\nDSIZE=10\nDECO=1\n"
      "DEL=1\nOUTS=1\nSEP=0\nDEPN=10\nSIZE1=0\nSIZE2=0\nSIZE=1\nUSERR=0\nUSER=\nPASS=\nPAR2=1\nUNPACK=1\n"
      "UNPACKDEL=1\n"
      "\n[LOG]\nDETAIL=1\n";
  EXPECT_EQ(test::ReadFile(Ini()), expected);
}

TEST_F(SettingsTest, TlsKeysDefaultToPlainAndReadBack) {
  Settings s = LoadFrom("[INFO]\r\nADDR=news.example.org\r\nPORT=119\r\n");
  // With no TLS keys, the mode is 0 and the CA and pin are empty.
  EXPECT_EQ(s.GetInt("TLS"), 0);
  EXPECT_EQ(s.GetText("TLSCA"), "");
  EXPECT_EQ(s.GetText("TLSPIN"), "");
  s = LoadFrom(
      "[INFO]\r\nPORT=563\r\nTLS=1\r\nTLSCA=/etc/ssl/news ca.pem\r\n"
      "TLSPIN=AB:CD:EF\r\n");
  EXPECT_EQ(s.GetInt("TLS"), 1);
  EXPECT_EQ(s.GetText("TLSCA"), "/etc/ssl/news ca.pem");
  EXPECT_EQ(s.GetText("TLSPIN"), "AB:CD:EF");
  s.SetInt("TLS", 2);
  WriteSettings(s, Ini());
  Settings again;
  LoadSettings(again, Ini());
  EXPECT_EQ(again.GetInt("TLS"), 2);
  EXPECT_EQ(again.GetText("TLSCA"), "/etc/ssl/news ca.pem");
  EXPECT_EQ(again.GetText("TLSPIN"), "AB:CD:EF");
  // Outside the range: the nearest mode, as for every ranged key.
  EXPECT_EQ(LoadFrom("[INFO]\r\nTLS=7\r\n").GetInt("TLS"), 2);
}

// Backup servers live in sections of their own; an unused slot gets none,
// and one removed empties its section's address.
TEST_F(SettingsTest, BackupServersReadBackAndUnusedSlotsStayOutOfTheFile) {
  Settings s = LoadFrom(
      "[INFO]\r\nADDR=main.example.org\r\n"
      "[BACKUP2]\r\nADDR=block.example.net\r\nPORT=563\r\nTLS=1\r\nTLSPIN=AB:CD\r\n"
      "USER=anna\r\nCONN=40\r\nLEVEL=-2\r\n"
      "[BACKUP3]\r\nADDR=fill.example.com\r\nTLS=yes\r\nLEVEL=1\r\n");
  // BACKUP1 is absent, so slot 0 is unused; BACKUP2 fills slot 1 and BACKUP3 slot 2.
  const auto& b = s.Backups();
  EXPECT_FALSE(b[0].Used());
  EXPECT_EQ(b[1].addr, "block.example.net");
  EXPECT_EQ(b[1].Name(), "block.example.net:563");
  EXPECT_EQ(b[1].tls, 1);
  EXPECT_EQ(b[1].tls_pin, "AB:CD");
  EXPECT_EQ(b[1].user, "anna");
  EXPECT_EQ(b[1].conn, kMaxConnections);  // clamped
  // LEVEL -2 is raised to 0.
  EXPECT_EQ(b[1].level, 0);
  // BACKUP3 has no PORT, and its name is the address alone.
  EXPECT_EQ(b[2].Name(), "fill.example.com");
  // TLS=yes is not a number, so the text is kept apart as it was read.
  EXPECT_EQ(b[2].unreadable_tls, "yes");
  EXPECT_EQ(b[2].level, 1);

  s.Backups()[1].pass = "secret";
  BackupServer& last = s.Backups()[3];
  last.addr = "last.example.org";
  last.conn = 2;
  last.level = 3;
  s.Backups()[2] = BackupServer{};  // removed
  WriteSettings(s, Ini());
  const std::string text = test::ReadFile(Ini());
  // The unused slot 0 is written with no section at all.
  EXPECT_EQ(text.find("[BACKUP1]"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;  // scrambled like the main one
  Settings back;
  LoadSettings(back, Ini());
  EXPECT_EQ(back.Backups()[1].pass, "secret");
  EXPECT_EQ(back.Backups()[1].conn, kMaxConnections);
  EXPECT_FALSE(back.Backups()[2].Used());
  EXPECT_EQ(back.Backups()[3].addr, "last.example.org");
  EXPECT_EQ(back.Backups()[3].conn, 2);
  EXPECT_EQ(back.Backups()[3].level, 3);
  EXPECT_EQ(back.GetText("ADDR"), "main.example.org");  // the main server's keys unchanged
}

TEST_F(SettingsTest, RefusedWriteNamesThePathAndKeepsTheOldFile) {
  test::WriteFile(Ini(), "[INFO]\r\nADDR=old\r\n");
  Settings s;
  // A disk that fills up after 10 bytes of the replacement.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // A limit of 10 bytes is less than the replacement needs, so the write must fail part way.
  small.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &small);
  try {
    WriteSettings(s, Ini());
    ADD_FAILURE() << "no error";
  } catch (const SettingsWriteError& e) {
    EXPECT_EQ(std::string(e.what()),
              Ini() + " \x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1");
  }
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(test::ReadFile(Ini()), "[INFO]\r\nADDR=old\r\n");
  // machine-id and the old file: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(SettingsTest, FileThatDoesNotReadIsNeitherMissingNorReplaced) {
  // A file whose reads fail with an I/O error, also for root.
  std::filesystem::create_symlink("/proc/self/mem", Ini());
  Settings s;
  s.Position(kMainWindow) = {11, 22};
  EXPECT_FALSE(LoadSettings(s, Ini()));
  // Unlike a missing file, an unreadable one does not reset positions to the corner: the dialog
  // takes the main window's position.
  EXPECT_EQ(s.Position(kSettingsDialog), (WindowPosition{11, 22}));  // not the corner
  EXPECT_EQ(s.GetText("WRKD"), "c:\\tmp");                          // key defaults
  // The write refuses rather than replace a file it could not read, so the link stays.
  EXPECT_THROW(WriteSettings(s, Ini()), SettingsWriteError);
  EXPECT_TRUE(std::filesystem::is_symlink(Ini()));
}

TEST_F(SettingsTest, ModelKnowsEveryKeyWithTypeAndRange) {
  Settings s;
  // Key names match in any letter case.
  EXPECT_EQ(s.TypeOf("dsize"), SettingType::kInt);
  const SettingKey* k = FindSettingKey("MINS");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->ranged);
  EXPECT_EQ(k->max, 59);
  s.SetInt("MINS", 75);
  // Setting a ranged key clamps too: 75 becomes MINS's maximum, 59.
  EXPECT_EQ(s.GetInt("MINS"), 59);
  // An unknown key, a key of another type and a window number out of range each throw their own
  // exception type.
  EXPECT_THROW(s.GetBool("NOPE"), std::invalid_argument);
  EXPECT_THROW(s.GetInt("ADDR"), std::logic_error);
  EXPECT_THROW(s.Position(12), std::out_of_range);
}

}  // namespace
}  // namespace tamso
