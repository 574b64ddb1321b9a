#pragma once
// Cassettes: JSON Lines files that record every HTTP exchange of a scan so it can
// be replayed exactly, offline and in virtual time.
#include <memory>
#include <string>

#include "poolsift/errors.hpp"
#include "poolsift/export.hpp"
#include "poolsift/transport.hpp"

namespace poolsift {

// An unreadable or malformed cassette; the message names the file and line.
class POOLSIFT_API CassetteError : public ValueError {
 public:
  using ValueError::ValueError;
  ~CassetteError() override;
  const char* kind() const noexcept override;
};

// A replay asked for a URL whose recorded exchanges are all used: the recording
// ends there. It is the URLError of a request that got no reply, and shows as one
// (kind() is "URLError"), but a scan does not skip a row for it: it ends the
// scan, since no later request could be answered either. A failure the recording
// holds replays as that failure and drops its row as it did when recorded.
class POOLSIFT_API CassetteExhausted : public URLError {
 public:
  using URLError::URLError;
  ~CassetteExhausted() override;
};

struct Replay {
  std::shared_ptr<Transport> transport;  // each request takes the first unused exchange of its URL
  std::shared_ptr<Clock> clock;          // now() from recorded_at, monotonic() from 1000
  // What the reading passed over, for the caller to show its user (the library
  // writes no log): a last line cut short, "<path>:<line>: the last line is cut
  // short; the replay ends before it". Empty when the recording is whole.
  std::string warning;
};
// Paths are UTF-8 text (on Windows opened through the wide API, whatever the
// code page; elsewhere the file system's bytes).
POOLSIFT_API Replay open_cassette(const std::string& path);

// Wraps `inner`; writes the header line at once, then appends and flushes one
// line per finished exchange (failures without a reply included). A process
// killed while it writes leaves at most its last line cut short, without its
// newline; a replay passes over such a line.
POOLSIFT_API std::shared_ptr<Transport> recording_transport(std::shared_ptr<Transport> inner,
                                                            const std::string& path,
                                                            double recorded_at);

// What a recording does with a file of its name that exists already.
enum class ExistingFile { replace, refuse };
// The same; with ExistingFile::refuse an existing file is left as it is and the
// call fails with FileExistsError (the file is made only where none exists, so
// none made meanwhile is replaced either).
POOLSIFT_API std::shared_ptr<Transport> recording_transport(std::shared_ptr<Transport> inner,
                                                            const std::string& path,
                                                            double recorded_at,
                                                            ExistingFile existing);

}  // namespace poolsift
