#pragma once
// Where the decoder's files go. TDecode only decodes: it asks its sink for a
// free name and a new output, and hands the decoded bytes over; the sink
// makes, writes and names the files (the door's, in door/decodesink.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamso {

// One decoded file. Bytes committed before Create wait in its buffer, so
// that the decoder can look at them before it chooses the name.
class DecodedOutput {
 public:
  virtual ~DecodedOutput() = default;

  // The file that is to have the name `path`, which must not exist yet.
  virtual bool Create(const std::string& path) = 0;
  // Room for `n` more bytes at the end; Commit(k) keeps the first k of them.
  // Lets the decoders write straight into the buffer.
  virtual char* Reserve(size_t n) = 0;
  virtual bool Commit(size_t k) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // Bytes committed but not yet written.
  virtual std::string_view buffered() const = 0;
  virtual void Discard() = 0;
  // At a file offset, past everything buffered.
  virtual bool WriteAt(uint64_t offset, std::string_view bytes) = 0;
  // The file is whole: it takes its name at the sink's next durability
  // point. False, with error(), when it cannot be.
  virtual bool Finish() = 0;
  // Nothing of the file is left.
  virtual void Abandon() = 0;
  // "reason" of the first failure.
  virtual const std::string& error() const = 0;
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  // A name in `dir` for a new file wanted as `name` (`ext`: the extension
  // its bytes show): free on disk and not promised to a file still waiting
  // for its name.
  virtual std::string FreeName(std::string_view dir, std::string_view name,
                               std::string_view ext) const = 0;
  // The poster's directory `sub` in `dir`, made when missing; empty when it
  // cannot be (a file in the way, a name too long).
  virtual std::string PosterDir(std::string_view dir, std::string_view sub) = 0;
  virtual std::unique_ptr<DecodedOutput> NewOutput() = 0;
  // The end of one of the decoder's operations: what it wrote is committed
  // now, unless the caller commits it at its own durability points. False,
  // with `error`, when the commit failed.
  virtual bool Settle(std::string& error) = 0;
};

}  // namespace tamso
