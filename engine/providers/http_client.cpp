#include "engine/providers/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/base/async.hpp"
#include "engine/base/redaction.hpp"
#include "engine/base/utf8.hpp"

namespace quorvel {

namespace detail {
struct CaFiles {
  std::optional<std::string> file;
  std::optional<std::string> folder;
};
}  // namespace detail

namespace {

// Requests of one host handed to libcurl at once: one per capped connection for plain HTTP,
// more for HTTPS, whose connections may multiplex (HTTP/2). The rest wait in the client's own
// queue, because libcurl 7.88 walks its whole list of requests waiting for a connection on
// every removal of a handle, which makes thousands of queued requests cost quadratic time.
constexpr std::size_t kMaxInLibcurlPerHttpHost = HttpClient::kMaxHostConnections;
constexpr std::size_t kMaxInLibcurlPerHttpsHost = 4 * HttpClient::kMaxHostConnections;

// How long the driving thread sleeps when libcurl asks for nothing sooner; new requests and
// shutdown wake it at once.
constexpr int kIdlePollMs = 10'000;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as it may appear in a message: without user info (a password) and without query
// or fragment (some gateways take keys there).
std::string shown_url(std::string_view url) { return url_for_records(url); }

}  // namespace

std::string url_for_records(std::string_view url) {
  std::size_t start = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string out(url.substr(0, start));
  std::string_view authority = url.substr(start, authority_end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.append(authority);
  std::string_view rest = url.substr(authority_end);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return redact(to_utf8_lossy(out));
}

namespace {

bool has_forbidden_header_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct Transfer;

// What the driving thread hands back: the outcome, and the transfer itself so that its
// memory is released by the awaiting side, which allocated it.
struct Completion {
  Result<HttpResponse> result;
  std::unique_ptr<Transfer> transfer;
};

// A checked URL, kept for the requests that follow to the same address.
struct Target {
  std::string url;       // as libcurl is given it, percent-encoded
  std::string shown;     // for messages: no user info, no query
  std::string host_key;  // scheme, host and port: the unit of the connection cap
};

struct Transfer {
  Transfer() { errbuf[0] = '\0'; }
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id = 0;
  std::uint64_t client = 0;                         // the HttpClient that sent it
  const net::execution_context* context = nullptr;  // the runtime its awaiter runs on
  std::shared_ptr<const detail::CaFiles> ca_files;
  std::shared_ptr<const Target> target;
  const std::string& shown() const { return target->shown; }
  const std::string& host_key() const { return target->host_key; }
  bool in_libcurl = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  std::string response_body;
  std::size_t max_body = 0;  // the most response_body may hold
  bool body_too_large = false;
  std::size_t header_bytes = 0;  // every header line received, status lines included
  bool header_too_large = false;
  bool header_complete = false;  // the final (non-1xx) header ended
  RequestLimits limits;
  std::optional<std::string> retry_after;     // of the answer being received
  std::optional<std::string> retry_after_ms;  // of the answer being received
  char errbuf[CURL_ERROR_SIZE];
  OneShotSender<Completion> reply;
};

// Returning anything but `size * count` makes libcurl end the transfer with a write error.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  std::string& body = t.response_body;
  const std::size_t n = size * count;
  // Stop reading rather than hold more than the limit: an endless answer would otherwise
  // grow until the process runs out of memory.
  if (n > t.max_body - body.size()) {
    t.body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    if (body.size() + n > body.capacity() && body.capacity() > t.max_body / 2) {
      // Doubling would allocate up to twice the limit; the limit is all it can need.
      std::string bigger;
      bigger.reserve(t.max_body);
      bigger.append(body);
      body.swap(bigger);
    }
    body.append(data, n);
    return n;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

// The value of a header line "Name: value\r\n" when its name is `name` (any case), trimmed.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !iequals(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

// libcurl's time-out options in milliseconds; 0 would mean "libcurl's default" for a
// connection (300 s) rather than none, so "no limit" is a year.
long limit_ms(double seconds) {
  constexpr double kYearMs = 365.0 * 24 * 3600 * 1000;
  if (seconds <= 0) return static_cast<long>(kYearMs);
  return static_cast<long>(std::min(kYearMs, std::max(1.0, std::ceil(seconds * 1000))));
}

// "0.5", "2", "600": the seconds as a person wrote them.
std::string seconds_text(double seconds) { return fmt::format("{}", seconds); }

size_t count_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.header_bytes += n;
  if (t.header_bytes > HttpClient::kMaxResponseHeaderBytes) {
    t.header_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx): only the final one's headers count.
    t.header_complete = false;
    t.retry_after.reset();
    t.retry_after_ms.reset();
  } else if (auto value = header_value(line, "retry-after")) {
    t.retry_after = std::string(*value);
  } else if (auto value = header_value(line, "retry-after-ms")) {
    t.retry_after_ms = std::string(*value);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.header_complete = status >= 200;
  }
  return n;
}

// libcurl's detail may quote the peer (a certificate's names, a proxy's answer).
std::string curl_detail(const Transfer& t, CURLcode code) {
  std::string_view buffer(t.errbuf);
  return quote_outside_text(buffer.empty() ? std::string_view(curl_easy_strerror(code)) : buffer);
}

}  // namespace

// The process's HTTP engine: the multi handle, its driving thread and every transfer. Held by
// every client and by the coroutines that await a transfer (so a frame that outlives its
// client can still withdraw its request); the last of them stops it. Transfers never hold it,
// so it is never released on its own driving thread.
class HttpClient::Engine {
 public:
  Engine() { init_curl_once(); }

  ~Engine() { shutdown(); }

  // The engine of the process: the running one, or a new one when there is none.
  static std::shared_ptr<Engine> shared() {
    auto& registry = process_registry();
    std::lock_guard lock(registry.mu);
    if (auto engine = registry.engine.lock()) return engine;
    auto engine = std::make_shared<Engine>();
    registry.engine = engine;
    return engine;
  }

  // The running engine, if any (nothing is created).
  static std::shared_ptr<Engine> running() {
    auto& registry = process_registry();
    std::lock_guard lock(registry.mu);
    return registry.engine.lock();
  }

  // Withdraws, from the engine that is running, every request awaited on `context` when it
  // is torn down. Created by the first request awaited on a context, after the context's
  // strand service and its registry of parked coroutines, so it shuts down first: the
  // driving thread's last wake-ups still find strands that queue handlers and coroutines
  // that are still parked, rather than destroying a coroutine on the driving thread.
  class WithdrawAtTeardown : public net::execution_context::service {
   public:
    static inline net::execution_context::id id;
    explicit WithdrawAtTeardown(net::execution_context& context) : service(context) {}

   private:
    void shutdown() override {
      if (auto engine = running()) engine->withdraw_context(&context());
    }
  };

  // Checks the URL and headers and builds the transfer on the calling thread; its easy handle
  // is attached when the transfer reaches libcurl.
  Result<std::unique_ptr<Transfer>> prepare(const std::string& url, const HttpHeaders& headers,
                                            std::string body) const {
    auto t = std::make_unique<Transfer>();
    auto target = check_url(url);
    if (!target) return std::unexpected(std::move(target.error()));
    t->target = std::move(*target);

    bool has_content_type = false;
    bool has_accept = false;
    for (const auto& [name, value] : headers) {
      if (name.empty() || has_forbidden_header_byte(name) ||
          name.find_first_of(":; \t") != std::string::npos) {
        return fail(
            fmt::format("invalid header name `{}` for {}", to_utf8_lossy(name), t->shown()));
      }
      if (has_forbidden_header_byte(value)) {
        // The value may be a credential: name the header, never show the value.
        return fail(
            fmt::format("invalid value of header `{}` for {}: it contains a line break "
                        "or NUL byte",
                        name, t->shown()));
      }
      has_content_type = has_content_type || iequals(name, "Content-Type");
      has_accept = has_accept || iequals(name, "Accept");
      // "Name;" is libcurl's spelling of a header with an empty value ("Name:" removes it).
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!append_header(*t, line)) return fail("out of memory building an HTTP request");
    }
    // Empty entries remove the headers libcurl would add on its own.
    if (!has_content_type && !append_header(*t, "Content-Type:")) {
      return fail("out of memory building an HTTP request");
    }
    if (!has_accept && !append_header(*t, "Accept:")) {
      return fail("out of memory building an HTTP request");
    }
    if (!append_header(*t, "Expect:")) return fail("out of memory building an HTTP request");

    t->request_body = std::move(body);
    return t;
  }

  // The checked form of `url`, from the cache when it was checked before.
  Result<std::shared_ptr<const Target>> check_url(const std::string& url) const {
    {
      std::lock_guard lock(targets_mu_);
      if (auto it = targets_.find(url); it != targets_.end()) return it->second;
    }
    auto target = std::make_shared<Target>();
    target->shown = shown_url(url);
    const std::string& shown = target->shown;
    if (url.find('\0') != std::string::npos) {
      return fail(fmt::format("invalid URL `{}`: it contains a NUL byte", shown));
    }
    if (url.find("://") == std::string::npos) {
      return fail(fmt::format("invalid URL `{}`: no scheme (http:// or https://)", shown));
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (parsed == nullptr) return fail("out of memory building an HTTP request");
    // Blanks and non-ASCII bytes (an endpoint or deployment is inserted as given) are
    // percent-encoded rather than refused, as browsers do.
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                    CURLU_ALLOW_SPACE | CURLU_URLENCODE);
        uc != CURLUE_OK) {
      return fail(fmt::format("invalid URL `{}`: {}", shown, curl_url_strerror(uc)));
    }
    std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
    if (scheme != "http" && scheme != "https") {
      return fail(fmt::format("invalid URL `{}`: scheme `{}` is not http or https", shown, scheme));
    }
    target->host_key = scheme + "://" + url_part(parsed.get(), CURLUPART_HOST, 0) + ":" +
                       url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    target->url = url_part(parsed.get(), CURLUPART_URL, 0);
    if (target->url.empty()) return fail("out of memory building an HTTP request");

    std::lock_guard lock(targets_mu_);
    // A run talks to a handful of addresses; the bound only guards against endless variety.
    if (targets_.size() >= kMaxCachedTargets) targets_.clear();
    targets_.emplace(url, target);
    return target;
  }

  // Gives `t` an easy handle, a recycled one when there is one. Driving thread only.
  bool configure(Transfer& t) {
    CURL* e;
    if (!idle_handles_.empty()) {
      e = idle_handles_.back();
      idle_handles_.pop_back();
    } else {
      e = curl_easy_init();
      if (e == nullptr) return false;
    }
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t.target->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t.request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &count_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // An announced length beyond the limit fails before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
    // Model answers can take minutes; probes notice a peer that vanished meanwhile.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     t.limits.timeout_s > 0 ? limit_ms(t.limits.timeout_s) : 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(t.limits.connect_timeout_s));
    if (const detail::CaFiles* ca = t.ca_files.get()) {
      if (ca->file) curl_easy_setopt(e, CURLOPT_CAINFO, ca->file->c_str());
      if (ca->folder) curl_easy_setopt(e, CURLOPT_CAPATH, ca->folder->c_str());
    }
    return true;
  }

  // Keeps the easy handle of a transfer that left libcurl for the next one: a handle is a
  // large allocation, and reset keeps nothing of the old request. Driving thread only.
  void recycle(Transfer& t) {
    if (t.easy == nullptr) return;
    if (idle_handles_.size() < kMaxInLibcurlPerHttpsHost) {
      curl_easy_reset(t.easy);
      idle_handles_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  // Hands a prepared transfer to the driving thread and returns its id.
  std::uint64_t submit(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mu_);
    t->id = ++last_id_;
    const auto id = t->id;
    if (stopping_) return id;  // dropping `t` tells its awaiter the engine is gone
    if (!started_ && !start()) {
      t->reply.send({fail("cannot start the HTTP client: out of memory or threads"), nullptr});
      return id;
    }
    const bool was_idle = idle();
    incoming_.push_back(std::move(t));
    // A wake-up is remembered until the next poll, so one per batch is enough.
    if (was_idle) curl_multi_wakeup(multi_);
    return id;
  }

  // Takes a transfer out of libcurl if it is still running.
  void withdraw(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (stopping_ || !started_) return;
    const bool was_idle = idle();
    withdrawn_.push_back(id);
    if (was_idle) curl_multi_wakeup(multi_);
  }

  // Abandons every request of one client; their awaiters are told the client is gone.
  void withdraw_client(std::uint64_t client) {
    std::lock_guard lock(mu_);
    if (stopping_ || !started_) return;
    const bool was_idle = idle();
    withdrawn_clients_.push_back(client);
    if (was_idle) curl_multi_wakeup(multi_);
  }

  // Abandons every request awaited on `context`, and returns once the driving thread has
  // dropped them (which queues their awaiters on `context`) and will not touch `context`
  // again. The caller holds a reference, so the engine cannot stop meanwhile.
  void withdraw_context(const net::execution_context* context) {
    std::unique_lock lock(mu_);
    if (stopping_ || !started_) return;
    const bool was_idle = idle();
    withdrawn_contexts_.push_back(context);
    if (was_idle) curl_multi_wakeup(multi_);
    const std::uint64_t ticket = ++contexts_requested_;
    contexts_done_cv_.wait(lock, [&] { return contexts_done_ >= ticket; });
  }

  void shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      if (started_) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    // The thread is gone; everything left is ours.
    for (auto& [id, t] : active_) {
      if (t->in_libcurl) curl_multi_remove_handle(multi_, t->easy);
    }
    active_.clear();
    hosts_.clear();
    for (CURL* e : idle_handles_) curl_easy_cleanup(e);
    idle_handles_.clear();
    std::lock_guard lock(mu_);
    incoming_.clear();
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }

 private:
  // The weak reference through which clients find the running engine. Never destroyed: a
  // thread may still let go of an engine while the process exits.
  struct Registry {
    std::mutex mu;
    std::weak_ptr<Engine> engine;
  };
  static Registry& process_registry() {
    static Registry* registry = new Registry;
    return *registry;
  }

  // Requires mu_: nothing is queued for the driving thread, so it may be asleep.
  bool idle() const {
    return incoming_.empty() && withdrawn_.empty() && withdrawn_clients_.empty() &&
           withdrawn_contexts_.empty();
  }

  // A host's requests: how many libcurl has, and the ids of those waiting for a turn (an id
  // whose transfer was withdrawn meanwhile is skipped).
  struct Host {
    std::size_t limit = kMaxInLibcurlPerHttpHost;
    std::size_t in_libcurl = 0;
    std::deque<std::uint64_t> waiting;
  };

  static std::string url_part(CURLU* url, CURLUPart part, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    std::string out(text);
    curl_free(text);
    return out;
  }

  static bool append_header(Transfer& t, const std::string& line) {
    curl_slist* grown = curl_slist_append(t.headers, line.c_str());
    if (grown == nullptr) return false;
    t.headers = grown;
    return true;
  }

  // Requires mu_.
  bool start() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, HttpClient::kMaxHostConnections);
    // Keep every capped connection of a busy host cached between requests.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, HttpClient::kMaxHostConnections * 2);
    try {
      thread_ = std::thread([this] { drive(); });
    } catch (...) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      return false;
    }
    started_ = true;
    return true;
  }

  void drive() {
    pthread_setname_np(pthread_self(), "quorvel-http");
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> withdrawn;
    std::vector<std::uint64_t> clients;
    std::vector<const net::execution_context*> contexts;
    for (;;) {
      std::uint64_t contexts_ticket;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        incoming.swap(incoming_);
        withdrawn.swap(withdrawn_);
        clients.swap(withdrawn_clients_);
        contexts.swap(withdrawn_contexts_);
        contexts_ticket = contexts_requested_;
      }
      for (auto& t : incoming) admit(std::move(t));
      incoming.clear();
      for (auto id : withdrawn) drop(id);
      withdrawn.clear();
      if (!clients.empty() || !contexts.empty()) {
        drop_matching([&](const Transfer& t) {
          return std::find(clients.begin(), clients.end(), t.client) != clients.end() ||
                 std::find(contexts.begin(), contexts.end(), t.context) != contexts.end();
        });
        clients.clear();
        if (!contexts.empty()) {
          contexts.clear();
          std::lock_guard lock(mu_);
          contexts_done_ = contexts_ticket;
          contexts_done_cv_.notify_all();
        }
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  // Takes a transfer out of libcurl (if it is still there) and drops it, which tells its
  // awaiter, if there still is one, that the request was abandoned.
  void drop(std::uint64_t id) {
    auto node = active_.extract(id);
    if (node.empty()) return;  // already finished
    if (node.mapped()->in_libcurl) {
      curl_multi_remove_handle(multi_, node.mapped()->easy);
      recycle(*node.mapped());
      release_slot(node.mapped()->host_key());
    }
  }

  template <class Pred>
  void drop_matching(Pred matches) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, t] : active_) {
      if (matches(*t)) ids.push_back(id);
    }
    // A slot given back may pass it to a waiting transfer that is dropped next: still fine.
    for (auto id : ids) drop(id);
  }

  void admit(std::unique_ptr<Transfer> t) {
    Host& host = hosts_[t->host_key()];
    if (t->host_key().starts_with("https:")) host.limit = kMaxInLibcurlPerHttpsHost;
    const auto id = t->id;
    Transfer& transfer = *active_.emplace(id, std::move(t)).first->second;
    if (host.in_libcurl < host.limit) {
      hand_to_libcurl(transfer, host);
    } else {
      host.waiting.push_back(id);
    }
  }

  void hand_to_libcurl(Transfer& t, Host& host) {
    if (!configure(t)) {
      t.reply.send(
          {fail(fmt::format("error sending request to {}: out of memory", t.shown())), nullptr});
      active_.erase(t.id);
      return;
    }
    if (CURLMcode mc = curl_multi_add_handle(multi_, t.easy); mc != CURLM_OK) {
      t.reply.send(
          {fail(fmt::format("error sending request to {}: {}", t.shown(), curl_multi_strerror(mc))),
           nullptr});
      active_.erase(t.id);
      return;
    }
    t.in_libcurl = true;
    ++host.in_libcurl;
  }

  // A transfer of this host left libcurl: the next one waiting takes its place.
  void release_slot(const std::string& host_key) {
    Host& host = hosts_[host_key];
    --host.in_libcurl;
    while (host.in_libcurl < host.limit && !host.waiting.empty()) {
      const auto id = host.waiting.front();
      host.waiting.pop_front();
      if (auto it = active_.find(id); it != active_.end()) hand_to_libcurl(*it->second, host);
    }
  }

  // Which limit ended a timed-out transfer: the connection's while there was none yet.
  static double timed_out_after(const Transfer& t) {
    curl_off_t connected = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
    const double connect = t.limits.connect_timeout_s;
    const double total = t.limits.timeout_s;
    if (connected == 0 && connect > 0 && (total <= 0 || connect < total)) return connect;
    return total > 0 ? total : connect;
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi_, easy);
    auto node = active_.extract(raw->id);
    if (node.empty()) return;
    Transfer& t = *node.mapped();
    release_slot(t.host_key());
    Result<HttpResponse> result;
    if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
      result = fail(fmt::format(
          "error reading response body from {}: the body is larger than the limit of {} bytes "
          "(QUORVEL_MAX_RESPONSE_BYTES)",
          t.shown(), t.max_body));
    } else if (t.header_too_large) {
      result = fail(fmt::format(
          "error reading response from {}: response header too large (more than {} bytes)",
          t.shown(), HttpClient::kMaxResponseHeaderBytes));
    } else if (code == CURLE_OUT_OF_MEMORY && !t.header_complete) {
      // libcurl's one answer to a header line longer than it keeps (CURL_MAX_HTTP_HEADER); an
      // allocation that truly failed would hardly leave us here to tell.
      result = fail(fmt::format(
          "error reading response from {}: response header too large (a line of more than {} "
          "bytes)",
          t.shown(), CURL_MAX_HTTP_HEADER));
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      Error timed_out{fmt::format("Request to {} timed out after {} s", t.shown(),
                                  seconds_text(timed_out_after(t))),
                      ErrorKind::Timeout};
      if (status != 0) {
        result = HttpResponse{status, std::move(t.response_body), std::move(timed_out),
                              std::move(t.retry_after), std::move(t.retry_after_ms)};
      } else {
        result = std::unexpected(std::move(timed_out));
      }
    } else if (code == CURLE_OK) {
      result = HttpResponse{status, std::move(t.response_body), std::nullopt,
                            std::move(t.retry_after), std::move(t.retry_after_ms)};
    } else if (status != 0) {
      result = HttpResponse{status, std::move(t.response_body),
                            Error{fmt::format("error reading response body from {}: {}", t.shown(),
                                              curl_detail(t, code))},
                            std::move(t.retry_after), std::move(t.retry_after_ms)};
    } else {
      result = fail(ErrorKind::Network, fmt::format("error sending request to {}: {}", t.shown(),
                                                    curl_detail(t, code)));
    }
    recycle(t);
    auto reply = std::move(t.reply);
    reply.send({std::move(result), std::move(node.mapped())});
  }

  std::mutex mu_;
  bool started_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::uint64_t last_id_ = 0;
  std::vector<std::unique_ptr<Transfer>> incoming_;                // guarded by mu_
  std::vector<std::uint64_t> withdrawn_;                           // guarded by mu_
  std::vector<std::uint64_t> withdrawn_clients_;                   // guarded by mu_
  std::vector<const net::execution_context*> withdrawn_contexts_;  // guarded by mu_
  // Context withdrawals asked for, and handled by the driving thread; guarded by mu_.
  std::uint64_t contexts_requested_ = 0;
  std::uint64_t contexts_done_ = 0;
  std::condition_variable contexts_done_cv_;
  CURLM* multi_ = nullptr;  // set under mu_ before the thread starts, cleared after it ends
  std::thread thread_;
  // Driving thread only: every transfer handed over and not yet finished, and the hosts.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::unordered_map<std::string, Host> hosts_;
  std::vector<CURL*> idle_handles_;

  static constexpr std::size_t kMaxCachedTargets = 256;
  mutable std::mutex targets_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Target>> targets_;
};

namespace {

std::shared_ptr<const detail::CaFiles> ca_files_from_env() {
  auto file = env_path("SSL_CERT_FILE");
  auto folder = env_path("SSL_CERT_DIR");
  if (!file && !folder) return nullptr;
  return std::make_shared<const detail::CaFiles>(
      detail::CaFiles{std::move(file), std::move(folder)});
}

std::uint64_t new_client_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

HttpClient::HttpClient()
    : engine_(Engine::shared()), ca_files_(ca_files_from_env()), id_(new_client_id()) {}

HttpClient::~HttpClient() {
  if (used_.load(std::memory_order_relaxed)) engine_->withdraw_client(id_);
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::post(std::string url, HttpHeaders headers,
                                                              std::string body,
                                                              RequestLimits limits) const {
  auto engine = engine_;
  auto executor = co_await net::this_coro::executor;
  net::execution_context& context = net::query(executor, net::execution::context);
  if (!net::has_service<Engine::WithdrawAtTeardown>(context)) {
    // Services shut down in reverse order of creation: this one must go before the strands
    // and the parked coroutines it may still wake (a Runtime creates those two up front).
    (void)net::make_strand(executor);
    detail::prepare_parking(context);
    net::use_service<Engine::WithdrawAtTeardown>(context);
  }
  auto prepared = engine->prepare(url, headers, std::move(body));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (!max_response_bytes_) co_return std::unexpected(max_response_bytes_.error());
  (*prepared)->max_body = *max_response_bytes_;
  (*prepared)->limits = limits;
  auto channel = make_oneshot<Completion>();
  (*prepared)->reply = std::move(channel.first);
  (*prepared)->client = id_;
  (*prepared)->context = &context;
  (*prepared)->ca_files = ca_files_;
  if (!used_.load(std::memory_order_relaxed)) used_.store(true, std::memory_order_relaxed);
  const std::uint64_t id = engine->submit(std::move(*prepared));

  // Leaving this frame before the answer (cancellation, runtime teardown) withdraws the
  // request so that libcurl does not keep a connection busy for nobody.
  struct Withdraw {
    std::shared_ptr<Engine> engine;
    std::uint64_t id;
    bool armed = true;
    ~Withdraw() {
      if (armed) engine->withdraw(id);
    }
  } withdraw{engine, id};
  auto outcome = co_await channel.second.receive();
  withdraw.armed = false;
  if (!outcome) co_return fail("HTTP client was shut down before the request completed");
  co_return std::move(outcome->result);
}

Result<std::size_t> HttpClient::max_response_bytes_from_env() {
  const char* value = std::getenv("QUORVEL_MAX_RESPONSE_BYTES");
  if (value == nullptr || *value == '\0') return kDefaultMaxResponseBytes;
  const std::string_view text(value);
  std::size_t limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size() || limit == 0) {
    return fail(fmt::format(
        "invalid QUORVEL_MAX_RESPONSE_BYTES `{}`: expected a positive whole number of bytes",
        quote_outside_text(text, 100)));
  }
  return limit;
}

}  // namespace quorvel
