#pragma once
// One Tamso per set of files. CheckSingleInstance guards the whole process
// from its first step; TSingleInstance is the main window's second guard. Both hold
// an InstanceLock for the life of the process. A later start that finds a
// name held asks the first one, over a local socket, to raise its window,
// and ends.
#include <QObject>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "state/instance_lock.h"

class QLocalServer;

namespace tamso {

enum TDupInstAction { diActivateFirst, diException, diTerminate };

// A second TSingleInstance in one process.
class EMultiSingleInstance : public std::runtime_error {
 public:
  EMultiSingleInstance() : std::runtime_error("Only single component allowed") {}
};

// A duplicate start under diException; what() is the ErrorMessage.
class EMultiAppInstance : public std::runtime_error {
 public:
  explicit EMultiAppInstance(const std::string& message) : std::runtime_error(message) {}
};

// The application's end request: set by the guards, read by the program block.
void RequestTerminate();
bool TerminateRequested();
void ClearTerminateRequest();

// True when this process now holds `name`, the lock beside the settings and
// read-state files. False when another process holds it (then, with
// `activate`, a first instance of this program is asked to come forward) or
// when the lock cannot be taken (said on standard error); the end is then
// requested. `refusal` gets a text for the user (UTF-8) when nothing will
// come forward: another program (tamso-run) holds the lock, named with its
// process id, or the lock cannot be taken.
bool CheckSingleInstance(std::string_view name, bool activate, std::string* refusal = nullptr);

// Where the first instance listens: the lock directory and the program's file
// name without directory and extension.
std::string ActivationSocketPath();

// Asks the first instance to raise its window. False when none answered.
bool FindFirstInstance();

// The first instance's side: calls `raise` for every later start that asks.
class TActivationServer : public QObject {
  Q_OBJECT

 public:
  explicit TActivationServer(std::function<void()> raise, QObject* parent = nullptr);
  ~TActivationServer() override;
  // False when the socket cannot be made; the program then runs without it.
  bool Listen(const std::string& path = ActivationSocketPath());

 private:
  std::function<void()> raise_;
  QLocalServer* server_;
};

class TSingleInstance {
 public:
  // Throws EMultiSingleInstance when another one exists in the process.
  TSingleInstance();
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  TDupInstAction DupInstAction = diActivateFirst;
  std::string ErrorMessage;  // "すでに起動されています"
  std::string UniqueName;    // "Ident" and a number 0..9999 until set
  std::function<void(TSingleInstance&)> OnDuplicate;

  // The run-time test once the properties are set: hold UniqueName, or,
  // when another process holds it, OnDuplicate and then DupInstAction.
  void Loaded();
  bool Holds() const { return lock_.Held(); }

 private:
  InstanceLock lock_;
};

}  // namespace tamso
