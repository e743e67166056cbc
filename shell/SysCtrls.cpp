#include "shell/SysCtrls.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <chrono>

#include "state/filehelpers.h"
#include "ui/helpers.h"

namespace tamso {

namespace {

bool terminate_requested = false;
int component_count = 0;

// The guard of the program block, held until the process ends.
InstanceLock& ProcessLock() {
  static InstanceLock lock;
  return lock;
}

std::string ProgramName() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("tamso") : exe.stem().string();
}

}  // namespace

void RequestTerminate() { terminate_requested = true; }
bool TerminateRequested() { return terminate_requested; }
void ClearTerminateRequest() { terminate_requested = false; }

bool CheckSingleInstance(std::string_view name, bool activate, std::string* refusal) {
  const std::string lock = StateDirectory() + std::string(name) + ".lock";
  switch (ProcessLock().AcquireForStateFiles(name)) {
    case InstanceLock::kAcquired:
      return true;
    case InstanceLock::kHeld: {
      // A window of ours comes forward; anything else (tamso-run from cron)
      // has no window, and the user must hear why nothing opens. The holder
      // writes its name right after taking the lock: a start at the same
      // instant waits a moment for it.
      std::string program;
      for (int i = 0; i < 25 && program.empty(); ++i) {
        program = InstanceLock::HolderProgram(name, StateDirectory());
        if (program.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (program.empty() || program == ProgramName()) {
        if (activate) FindFirstInstance();
      } else if (refusal) {
        *refusal = "Tamso は別のプログラムが使っています: " +
                   InstanceLock::Holder(name, StateDirectory()) +
                   "。\nそれが終わってから起動してください。\n（ロック " + lock + "）";
      }
      break;
    }
    case InstanceLock::kFailed: {
      // Never unguarded: a second writer of the same files would undo this one.
      const std::string why = std::strerror(errno);
      std::fprintf(stderr, "tamso: cannot take the lock %s (%s); not started\n", lock.c_str(),
                   why.c_str());
      if (refusal)
        *refusal = "Tamso を起動できません: ロック " + lock + " を取れません（" + why + "）。";
      break;
    }
  }
  RequestTerminate();
  return false;
}

std::string ActivationSocketPath() {
  const std::string dir = LockDirectory();
  return dir.empty() ? std::string() : dir + "/" + ProgramName() + ".activate";
}

// Plain sockets: this runs before the application object exists.
bool FindFirstInstance() {
  const std::string path = ActivationSocketPath();
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::send(fd, "raise\n", 6, MSG_NOSIGNAL) == 6;  // the first may close at once
  ::close(fd);
  return ok;
}

TActivationServer::TActivationServer(std::function<void()> raise, QObject* parent)
    : QObject(parent), raise_(std::move(raise)), server_(new QLocalServer(this)) {
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      s->disconnectFromServer();
      s->deleteLater();
      if (raise_) raise_();
    }
  });
}

TActivationServer::~TActivationServer() = default;

bool TActivationServer::Listen(const std::string& path) {
  if (path.empty()) return false;
  // A socket left by a crashed first instance; only the lock holder gets here.
  QLocalServer::removeServer(QString::fromStdString(path));
  return server_->listen(QString::fromStdString(path));
}

TSingleInstance::TSingleInstance()
    : ErrorMessage(Sjis(QStringLiteral("すでに起動されています"))),
      UniqueName("Ident" + std::to_string(std::random_device()() % 10000)) {
  if (++component_count > 1) {
    --component_count;
    throw EMultiSingleInstance();
  }
}

TSingleInstance::~TSingleInstance() {
  lock_.Release();
  --component_count;
}

void TSingleInstance::Loaded() {
  if (lock_.Acquire(UniqueName) != InstanceLock::kHeld) return;
  if (OnDuplicate) OnDuplicate(*this);
  switch (DupInstAction) {
    case diActivateFirst:
      FindFirstInstance();
      RequestTerminate();
      break;
    case diException:
      throw EMultiAppInstance(ErrorMessage);
    case diTerminate:
      RequestTerminate();
      break;
  }
}

}  // namespace tamso
