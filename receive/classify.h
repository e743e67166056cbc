#pragma once
// What a failed exchange with a news server means, decided in one place for
// the group pass and the NZB run alike.
#include <exception>
#include <string>

namespace tamso {

enum class Failure {
  kMissing,    // 423/430: the server does not have the article
  kLoginWall,  // the session is barred, or TLS needs the user's decision
  kTransient,  // the network (a stall, a cut, a TLS handshake that did not
               // finish), or 400/503: try again later
  kTooLarge,   // the reply was abandoned and the connection dropped
  kRefused,    // any other refusal: a few attempts, then pass over
};

// A failure raised by the news client.
Failure Classify(const std::exception& e);
// A reply code above 399 to an article command.
Failure ClassifyCode(int code);
// The server's line for a refusal, else the message (the system's text).
std::string ReasonOf(const std::exception& e);

}  // namespace tamso
