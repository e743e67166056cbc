#include "receive/classify.h"

#include "net/nntp.h"

namespace tamso {

Failure ClassifyCode(int code) {
  if (code == 423 || code == 430) return Failure::kMissing;
  if (IsLoginWall(code)) return Failure::kLoginWall;
  if (code == 400 || code == 503) return Failure::kTransient;
  return Failure::kRefused;
}

Failure Classify(const std::exception& e) {
  // A refused certificate or TLS itself refused: the user decides. A
  // handshake that stalls or is cut arrives as a lost connection instead.
  if (dynamic_cast<const ELoginRefused*>(&e) || dynamic_cast<const ETlsError*>(&e))
    return Failure::kLoginWall;
  if (dynamic_cast<const EReplyTooLarge*>(&e)) return Failure::kTooLarge;
  // Another article's reply: asked again on a new connection, a few times.
  if (dynamic_cast<const EReplyMismatch*>(&e)) return Failure::kRefused;
  if (const auto* p = dynamic_cast<const EProtocolError*>(&e)) return ClassifyCode(p->ErrorCode);
  return Failure::kTransient;
}

std::string ReasonOf(const std::exception& e) {
  if (const auto* p = dynamic_cast<const EProtocolError*>(&e))
    return std::to_string(p->ErrorCode) + " " + p->what();
  return e.what();
}

}  // namespace tamso
