// tamso-run: one unattended receive pass, for cron, or the set-up of the
// server, the login and the subscriptions without the window. It uses the
// window program's files: tamso.ini, dedarud, dedarud.log and dedarud_D.log.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decode/all_dec.h"
#include "net/nntp.h"
#include "receive/cli/console.h"
#include "receive/cli/setup.h"
#include "receive/dirs.h"
#include "receive/engine.h"
#include "receive/nzbrun.h"
#include "receive/runlog.h"
#include "receive/session.h"
#include "state/filehelpers.h"
#include "state/instance_lock.h"
#include "state/places.h"
#include "state/readstate.h"
#include "state/settings.h"
#include "state/sjis.h"
#include "tamso_config.h"

namespace {

// Printed to standard output for -h and --help, and to stderr after an argument error.
constexpr const char* kUsage =
    "usage: tamso-run [-h|--help] [--version]\n"
    "       tamso-run SET-UP-OPTION...\n"
    "       tamso-run --nzb FILE...\n"
    "Without options: one receive pass over the subscribed newsgroups with the\n"
    "settings (tamso.ini) and read state (dedarud) of the window program, as its\n"
    "start button does; the logs go beside the read state.\n"
    "With --nzb it fetches the files the NZB files list into the output\n"
    "directory instead, over CONN connections; an interrupted download goes on\n"
    "where it stopped when run again.\n"
    "SIGINT or SIGTERM stops the pass after the article being fetched (or the\n"
    "wait for a restart); a second one stops at once. Network failures restart\n"
    "the pass after 1, 2, 4 ... 60 seconds; after 10 restarts in a row without\n"
    "an article it gives up.\n"
    "Set-up options write tamso.ini and dedarud and end without a pass:\n"
    "  --server HOST          the news server\n"
    "  --port N               its port\n"
    "  --tls off|tls|starttls plain, TLS from the first byte, or STARTTLS\n"
    "  --tls-ca FILE          trust the certificate authorities in FILE (PEM);\n"
    "                         \"\" for the system's\n"
    "  --tls-pin SHA256       trust the server certificate with this fingerprint\n"
    "                         (64 hex digits, colons allowed; check it with the\n"
    "                         server's operator first); \"\" for none\n"
    "  --connections N        connections at once, 1 to 16 (the provider's limit)\n"
    "  --user NAME            log in as NAME (with one of the two below)\n"
    "  --ask-password         read the password from the terminal, without echo\n"
    "  --password-file FILE   the password is the first line of FILE\n"
    "  --no-login             no login\n"
    "  --output DIR           where decoded files go\n"
    "  --unpack on|off        unpack the archives (RAR, 7z, zip) a posting brings\n"
    "  --unpack-delete on|off then remove their volumes and par2 files\n"
    "  --work DIR             where parts of split postings wait\n"
    "  --subscribe GROUP      subscribe to GROUP (may be repeated)\n"
    "  --unsubscribe GROUP    unsubscribe from GROUP (may be repeated)\n"
    "  --backup-server HOST[:PORT]  add a backup server (or pick the one of that\n"
    "                         name) for articles the server lacks; the options\n"
    "                         below apply to it:\n"
    "    --backup-tls off|tls|starttls   (tls: port 563 unless given)\n"
    "    --backup-tls-ca FILE  --backup-tls-pin SHA256\n"
    "    --backup-user NAME  --backup-ask-password  --backup-password-file FILE\n"
    "    --backup-no-login\n"
    "    --backup-connections N   1 to 16\n"
    "    --backup-level N         0 to 9: level 0 is asked first, then 1 ...\n"
    "  --remove-backup HOST[:PORT]  remove that backup server\n"
    "  --show                 print the settings and subscriptions, and the files, on\n"
    "                         standard output (alone: reads only, also while Tamso runs)\n"
    "Exit status:\n"
    "  0  the pass is complete (or the set-up is written)\n"
    "  1  the server could not be reached, refused the login, or failed 10\n"
    "     restarts in a row (the reason on stderr)\n"
    "  2  bad arguments, missing settings or no subscribed group\n"
    "  3  interrupted by a signal\n"
    "  4  Tamso is running already, or its lock cannot be taken; nothing was done\n"
    "  5  an article, the read state or the settings could not be written\n"
    "  6  (--nzb) some file is incomplete or failed its check; see the messages\n";

// The process exit statuses the usage text lists; ExitCode maps the run's and the NZB fetch's
// outcomes onto them.
enum Exit {
  kOk = 0,
  kLogin = 1,
  kPrecondition = 2,
  kInterrupted = 3,
  kRunning = 4,
  kWriteFailed = 5,
  kIncomplete = 6
};

// Restarts in a row without an article before an unattended run gives up.
constexpr int kMaxRestartsInARow = 10;

// Counts SIGINT and SIGTERM deliveries. The handler only increments it; the pump loops compare it
// with a count of their own, so the first signal and any later ones can be told apart.
volatile std::sig_atomic_t g_signals = 0;

void OnSignal(int) { g_signals = g_signals + 1; }

// sa_flags stays zero, so the handlers are installed without SA_RESTART.
void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A file-size limit fails the write (exit 5) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

// kRestartPending maps to 3 as well: the loop in main only leaves it through another outcome
// unless stopped. The return after the switch covers a value outside the enum.
int ExitCode(tamso::RunOutcome outcome) {
  using tamso::RunOutcome;
  switch (outcome) {
    case RunOutcome::kComplete: return kOk;
    case RunOutcome::kLoginFailed:
    case RunOutcome::kGaveUp: return kLogin;
    case RunOutcome::kNotStarted: return kPrecondition;
    case RunOutcome::kInterrupted:
    case RunOutcome::kClosing:
    case RunOutcome::kRestartPending: return kInterrupted;
    case RunOutcome::kWriteFailed: return kWriteFailed;
  }
  return kInterrupted;
}

int ExitCode(tamso::NzbOutcome outcome) {
  using tamso::NzbOutcome;
  switch (outcome) {
    case NzbOutcome::kComplete: return kOk;
    case NzbOutcome::kIncomplete: return kIncomplete;
    case NzbOutcome::kInterrupted: return kInterrupted;
    case NzbOutcome::kWriteFailed: return kWriteFailed;
    case NzbOutcome::kLoginFailed: return kLogin;
    case NzbOutcome::kUnreadable: return kPrecondition;
  }
  return kInterrupted;
}

// The files of each NZB into the output directory; the worst outcome counts.
int FetchNzbs(const std::vector<std::string>& paths, tamso::Settings& settings,
              tamso::ConsoleView& view, const std::string& run_log) {
  // Each NZB message goes both to the view and, converted to Shift-JIS, to the run log.
  auto say = [&](const std::string& utf8) {
    view.PrintUtf8Line(utf8);
    tamso::AppendLine(tamso::Utf8ToSjisMarked(utf8), run_log);
  };
  int code = kOk;
  // The first failure that stopped something wins: kIncomplete then kLogin gives 1, but kLogin
  // then kWriteFailed stays 1; kOk never lowers the code.
  auto worse = [&code](int c) {
    // Failures that stopped something outrank an incomplete file.
    if (c != kOk && (code == kOk || code == kIncomplete)) code = c;
  };
  tamso::TDecode decoder;
  decoder.SetPump([&] { view.ProcessEvents(); });
  int signals_seen = 0;
  // At each pump the signal count is copied, and Interrupted reads the copy, so any signal at all
  // stops the fetch at its next check.
  view.OnEvents = [&] { signals_seen = g_signals; };
  CatchSignals();
  tamso::NzbFetch fetch;
  fetch.Report = say;
  fetch.Pump = [&] { view.ProcessEvents(); };
  fetch.Interrupted = [&] { return signals_seen > 0; };
  // On a terminal a line that rewrites itself: the file and its segments.
  fetch.Progress = [&](const tamso::NzbDocument& doc, size_t file, size_t done, size_t total) {
    view.ShowProgressLine("NZB " + std::to_string(file + 1) + "/" +
                          std::to_string(doc.files.size()) + "  " + doc.files[file].name + "  " +
                          std::to_string(done) + "/" + std::to_string(total));
  };
  for (const std::string& path : paths) {
    std::string failure;
    const tamso::NzbOutcome outcome = tamso::FetchNzbFile(path, settings, decoder, fetch, failure);
    worse(ExitCode(outcome));
    // An interrupt ends the whole list; the NZB files after it are not started.
    if (outcome == tamso::NzbOutcome::kInterrupted) break;
  }
  // The decoder's pump captures the view and the locals of this function by reference; it is
  // removed before they go out of scope.
  decoder.SetPump(nullptr);
  return code;
}

// --show: where the files are, the settings and the subscriptions, on
// standard output.
void ShowSetup(const tamso::Settings& settings, const tamso::GroupLists& lists,
               const tamso::FilePlaces& places) {
  std::printf("settings %s\nread state %s\nlogs %s\n", places.SettingsFile().c_str(),
              places.ReadStateFile().c_str(), places.state_dir.c_str());
  for (const std::string& line : tamso::SetupSummary(settings, lists))
    std::printf("%s\n", tamso::LocaleText(line).c_str());
}

// --show alone only reads: no lock, so it works while a pass or the window
// runs. Both replace their files whole, so what it reads is one version.
int ShowOnly(const tamso::FilePlaces& places) {
  // Unlike SetUp, no journal is replayed here: the read state is only loaded and printed.
  tamso::Settings settings;
  tamso::LoadSettings(settings, places.SettingsFile());
  tamso::GroupLists lists;
  tamso::GroupTable table;
  try {
    tamso::LoadReadState(places.ReadStateFile(), lists, table);
  } catch (const tamso::ReadStateReadError& e) {
    std::fprintf(stderr, "tamso-run: %s\n", tamso::LocaleText(e.what()).c_str());
    return kPrecondition;
  }
  tamso::ReplaceWindowsDirectories(settings);
  ShowSetup(settings, lists, places);
  return kOk;
}

// Writes the set-up into tamso.ini and, for subscriptions, dedarud.
int SetUp(const tamso::SetupRequest& setup, const tamso::FilePlaces& places) {
  tamso::Settings settings;
  tamso::LoadSettings(settings, places.SettingsFile());
  tamso::GroupLists lists;
  tamso::GroupTable table;
  // Entries replayed from the journal while the read state loads are reported on stderr.
  tamso::ReplayPlaces journal = tamso::JournalReplayPlaces(settings);
  journal.log = [](const std::string& line) {
    std::fprintf(stderr, "tamso-run: %s\n", tamso::LocaleText(line).c_str());
  };
  try {
    tamso::LoadReadState(places.ReadStateFile(), lists, table, journal);
  } catch (const tamso::ReadStateReadError& e) {
    std::fprintf(stderr, "tamso-run: %s\n", tamso::LocaleText(e.what()).c_str());
    return kPrecondition;
  }
  tamso::ReplaceWindowsDirectories(settings);
  std::string error;
  // Backups, then plain settings, then subscriptions are applied in memory; a failure in any of
  // them returns 2 before a file is written.
  if (!tamso::ApplyBackups(setup, settings, error)) {
    std::fprintf(stderr, "tamso-run: %s\n", error.c_str());
    return kPrecondition;
  }
  for (const auto& [key, value] : setup.settings) {
    // Each value is stored by the type Settings gives its key: for a boolean only "1" is true, an
    // integer goes through std::stoi, anything else is text.
    if (settings.TypeOf(key) == tamso::SettingType::kBool) settings.SetBool(key, value == "1");
    else if (settings.TypeOf(key) == tamso::SettingType::kInt) settings.SetInt(key, std::stoi(value));
    else settings.SetText(key, value);
  }
  if (!tamso::ApplySubscriptions(setup, lists, table, error)) {
    std::fprintf(stderr, "tamso-run: %s\n", error.c_str());
    return kPrecondition;
  }
  try {
    // The read state is written only when subscriptions change, and before the settings; a write
    // error of either exits with 5.
    if (setup.ChangesReadState()) {
      tamso::SaveReadStateWithLast(places.ReadStateFile(), lists, table, settings, 0);
    }
    if (!setup.settings.empty() || !setup.backups.empty() || setup.ChangesReadState())
      tamso::WriteSettings(settings, places.SettingsFile());
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "tamso-run: %s\n", tamso::LocaleText(e.what()).c_str());
    return kWriteFailed;
  }
  // Said on success too: a set-up that prints nothing leaves the user guessing.
  for (const std::string& line : tamso::SetupChanges(setup))
    std::printf("%s\n", tamso::LocaleText(line).c_str());
  if (setup.show) ShowSetup(settings, lists, places);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  tamso::SetupRequest setup;
  std::vector<std::string> nzbs;
  bool nzb_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // After --nzb every further argument is an NZB path, even one that looks like an option.
    if (nzb_mode) {
      nzbs.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return kOk;
    }
    if (a == "--version") {
      std::puts("tamso-run " TAMSO_VERSION);
      return kOk;
    }
    // --nzb switches mode only before any set-up option; after one it is handed to
    // ParseSetupOption like any other argument.
    if (a == "--nzb" && setup.Empty()) {
      nzb_mode = true;
      continue;
    }
    std::string error;
    // ParseSetupOption may consume the option's value and advance i; false with no error text
    // means the argument is unknown.
    if (tamso::ParseSetupOption(argc, argv, i, setup, error)) continue;
    if (error.empty()) error = "unknown argument " + a;
    std::fprintf(stderr, "tamso-run: %s\n%s", error.c_str(), kUsage);
    return kPrecondition;
  }
  if (nzb_mode && nzbs.empty()) {
    std::fprintf(stderr, "tamso-run: --nzb needs a file\n%s", kUsage);
    return kPrecondition;
  }
  // Asked before the lock is taken: typing may take a while.
  std::string password;
  std::string password_error;
  // The main password, from a file or the terminal, and each backup's password are read here; any
  // failure exits with 2 before the lock is tried.
  if ((!setup.password_file.empty() &&
       !tamso::ReadPasswordFile(setup.password_file, password, password_error)) ||
      (setup.ask_password && !tamso::ReadPasswordFromTerminal(password, password_error)) ||
      !tamso::ReadBackupPasswords(setup, password_error)) {
    std::fprintf(stderr, "tamso-run: %s\n", password_error.c_str());
    return kPrecondition;
  }

  const tamso::FilePlaces& places = tamso::FilePlacesOfThisProgram();
  // --show with no other change takes the read-only path, without the lock.
  if (setup.show && setup.settings.empty() && setup.subscriptions.empty() && !setup.ask_password &&
      setup.password_file.empty() && setup.backups.empty())
    return ShowOnly(places);
  // The window program takes the same lock beside the same files: one of the
  // two at a time works on them, and the second one touches none of them.
  // Without the lock nothing runs: two writers would undo each other.
  tamso::InstanceLock lock;
  switch (lock.AcquireForStateFiles("Tamso1998")) {
    case tamso::InstanceLock::kAcquired:
      break;
    // Holder names the process that has the lock, if it can; an empty answer gets a generic
    // message.
    case tamso::InstanceLock::kHeld: {
      const std::string holder = tamso::InstanceLock::Holder("Tamso1998", places.state_dir);
      std::fprintf(stderr, "tamso-run: Tamso is running already: %s\n",
                   holder.empty() ? "the window program or another tamso-run" : holder.c_str());
      return kRunning;
    }
    case tamso::InstanceLock::kFailed:
      std::fprintf(stderr, "tamso-run: cannot take the lock %sTamso1998.lock (%s); nothing was done\n",
                   places.state_dir.c_str(), std::strerror(errno));
      return kRunning;
  }
  if (!setup.Empty()) {
    // The password read earlier is stored as the PASS setting only when one of the two password
    // options was given.
    if (!setup.password_file.empty() || setup.ask_password)
      setup.settings.push_back({"PASS", password});
    return SetUp(setup, places);
  }

  // The progress line is shown only when stderr is a terminal; in a log only whole lines appear.
  tamso::ConsoleView view(stderr, isatty(STDERR_FILENO) == 1);
  tamso::RunState run;
  tamso::StatusDisplay status(view, run);
  tamso::Settings settings;
  tamso::GroupTable table;
  tamso::GroupLists lists;
  tamso::T_NNTP client;
  tamso::TDecode decoder;
  const tamso::EngineFiles files = tamso::EngineFiles::In(places.state_dir);

  const tamso::SessionFiles session{places.SettingsFile(), files.read_state, files.run_log};
  const tamso::SessionStart start =
      tamso::StartSession(session, settings, lists, table, run, !nzb_mode);
  if (tamso::ReplaceWindowsDirectories(settings)) {
    view.PrintLine("tamso-run: OUTD " + settings.GetText("OUTD"));
    view.PrintLine("tamso-run: WRKD " + settings.GetText("WRKD"));
  }
  if (nzb_mode) {
    // NZB mode closes the run log and returns here, without the EndSession below.
    const int code = FetchNzbs(nzbs, settings, view, files.run_log);
    tamso::WriteRunLog(tamso::kRunLogClose, run, "", files.run_log);
    return code;
  }
  int code = kOk;
  // A read state that failed to load stops the pass with 2; touch_read_state below is then false.
  if (!start.read_state_error.empty()) {
    view.PrintLine(start.read_state_error);
    code = kPrecondition;
  }

  if (code == kOk) {
    tamso::ReceiveEngine engine(client, decoder, settings, table, lists, run, status, files);
    // Signals and the clock are looked at whenever the run waits.
    int signals_seen = 0;
    auto last_tick = std::chrono::steady_clock::now();
    bool restart_due = false;
    // Each new signal is handled once: the first interrupts the engine, every later one asks it to
    // close. The clock catches up one whole second per Tick: 2.5 s since the last tick gives two
    // Ticks and carries 0.5 s over.
    auto events = [&] {
      while (signals_seen < g_signals) {
        ++signals_seen;
        if (signals_seen == 1) engine.Interrupt();
        else engine.RequestClose();
      }
      const auto now = std::chrono::steady_clock::now();
      while (now - last_tick >= std::chrono::seconds(1)) {
        last_tick += std::chrono::seconds(1);
        if (engine.Tick()) restart_due = true;
      }
    };
    view.OnEvents = events;
    engine.MaxRestartsInARow = kMaxRestartsInARow;
    client.Pump = [&] { view.ProcessEvents(); };
    decoder.SetPump([&] { view.ProcessEvents(); });
    CatchSignals();

    tamso::RunOutcome outcome = engine.Start();
    // After a network failure: when the engine's wait is over, at the same
    // article. A signal meanwhile ends the wait and the run.
    while (outcome == tamso::RunOutcome::kRestartPending) {
      // While a restart waits, nothing pumps on its own, so the loop polls signals and the clock
      // every 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      events();
      // A close request during the wait ends the pass, with its report printed here.
      if (engine.CloseRequested()) {
        // Stopped while waiting for the restart: the pass ends here.
        view.ShowPassReport(engine.Report());
        outcome = tamso::RunOutcome::kClosing;
      } else if (!engine.RestartPending()) {
        outcome = tamso::RunOutcome::kInterrupted;
      } else if (restart_due) {
        restart_due = false;
        // Restart can return kRestartPending again after another network failure, which keeps the
        // loop going.
        outcome = engine.Restart();
      }
    }
    code = ExitCode(outcome);
    // Only exit 1 prints the engine's reason: a refused login, an unreachable server or too many
    // restarts in a row.
    if (code == kLogin) view.PrintLine("tamso-run: " + engine.FailureReason());
    // The pumps are removed once the pass is over, before EndSession uses the client.
    client.Pump = nullptr;
    decoder.SetPump(nullptr);
  }

  // What the window program does when it closes.
  tamso::SessionEnd end;
  // SAVE decides whether EndSession writes the settings back.
  end.save = settings.GetBool("SAVE");
  // Exit 2 here means the read state did not load, and EndSession is then told not to touch it.
  end.touch_read_state = code != kPrecondition;
  const tamso::SessionEndResult result =
      tamso::EndSession(client, session, settings, lists, table, run, end);
  // A read-state write failure replaces any earlier code: 1 or 3 becomes 5.
  if (!result.read_state_error.empty()) {
    view.PrintLine(result.read_state_error);
    code = kWriteFailed;  // also after an interrupt: the state on disk is behind
  }
  // A settings write failure is only reported; the exit code stays as it was.
  if (!result.settings_error.empty()) view.PrintLine(result.settings_error);
  return code;
}
