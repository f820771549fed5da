// Reports skill use to the marketplace in batches. record() appends one line to
// ~/.quorix/usage_queue.jsonl and, when 10 lines wait or the last successful upload lies 300 s
// back, starts a "tally-sender" thread that takes the whole queue and sends it with one
// MarketplaceClient::batch_usage call; a failed upload appends the records again. At process
// exit the queue is sent once more, with a short time limit.
//
// The queue is shared by processes: appends, the take-and-empty step and the write-back hold
// the process lock and an exclusive flock on "usage_queue.jsonl.lock". After a successful
// upload "tally_sender_state.json" records its time. Failures of the file steps and of the
// upload are logged at debug level ("quorix.skills.marketplace.tally_sender") and swallowed;
// only building the record (clock, client id) and starting the thread can throw. A queue line
// that is not UTF-8 (such as one cut inside a character by a killed append) is not counted,
// and taking the queue drops it, like a line that is not JSON, and sends the others.
//
// Module state (paths, locks, logger) is made on first use and never destroyed, so upload
// threads still running at exit never see it go away.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/core/json.h"
#include "quorix/skills/marketplace/client.h"

namespace quorix::skills::marketplace::tally_sender {

namespace fs = std::filesystem;

inline constexpr int BATCH_SIZE = 10;
inline constexpr double FLUSH_INTERVAL_SECONDS = 300;

// ~/.quorix/usage_queue.jsonl and ~/.quorix/tally_sender_state.json, fixed on first use.
const fs::path& QUEUE_FILE();
const fs::path& STATE_FILE();

class TallySender {
 public:
  // Queues one use of `identifier`; an empty or absent `client_id` means _get_client_id().
  void record(std::string_view identifier,
              const std::optional<std::string>& client_id = std::nullopt);
};

// The module's single reporter.
TallySender& get_reporter();

// The 16-hex-digit client identifier from ~/.quorix/client_id, derived and stored when
// missing or unreadable.
std::string _get_client_id();
// Now in UTC, whole seconds: "YYYY-MM-DDThh:mm:ss+00:00".
std::string _now_iso();
bool _should_flush();
void _flush_background();
void _do_flush();
// Takes every queued record (file order) and empties the queue; lines that do not decode
// or parse are dropped.
Json _pop_all_records();
// Non-blank queue lines that are UTF-8; 0 when the queue cannot be read.
int _queue_size();
Json _load_state();
void _save_state(const Json& state);

// One record as a queue line, without the line feed: ", " and ": " separators, non-ASCII as
// is, U+0085 / U+2028 / U+2029 escaped so the record stays one line.
std::string _queue_line(const Json& record);

namespace detail {
using ClientFactory = std::function<std::unique_ptr<client::MarketplaceClient>()>;
// Replaces how uploads make their client (tests); an empty function restores the real one.
void set_client_factory(ClientFactory factory);
// Waits until no upload thread is running, at most `seconds`; true when none is left.
bool wait_for_uploads(double seconds);
}  // namespace detail

}  // namespace quorix::skills::marketplace::tally_sender
