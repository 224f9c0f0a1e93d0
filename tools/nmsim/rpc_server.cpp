/*
 * Serves XML-RPC over plain HTTP: one thread accepts, a thread per connection cuts requests out of
 * the byte stream, and the registry decodes a body and calls Dispatch on that same thread.
 * Dispatch turns the parameters into RpcArg values, hands them to Sim::Call and turns the result
 * back into XML-RPC. Start creates the registry before the accept thread runs, and Stop joins all
 * threads before the destructor frees it. The connection list, the accepted count and the closing
 * of sockets share mutex_, while running_ tells the loops to end.
 */
#include "tools/nmsim/rpc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/nmsim/listen.h"

namespace nmsim {

namespace {

// 14 client slots of the gateway keep their connections, tests add more.
constexpr size_t kMaxConnections = 48;
// Counted in poll ticks: 60000 / 200 gives 300 polls without data, and the count starts again with
// each wait for bytes.
constexpr int kIdleLimitMs = 60000;  // an idle connection is closed after this
constexpr int kPollTickMs = 200;     // how soon a stop is noticed
constexpr size_t kMaxHeadBytes = 16384;
// 1048576 bytes, compared with the announced Content-Length before a body byte is waited for.
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr const char* kPath = "/RPC2";

// Arrays recurse, so nested lists work. A failure is reported through env, which the caller has to
// look at before using the returned value.
xmlrpc_value* ToXmlrpc(xmlrpc_env* env, const RpcValue& v)
{
    if (v.type == 'i') return xmlrpc_int_new(env, v.i);
    if (v.type == 's') return xmlrpc_string_new_lp(env, v.s.size(), v.s.data());
    xmlrpc_value* array = xmlrpc_array_new(env);
    for (const RpcValue& item : v.items) {
        xmlrpc_value* element = ToXmlrpc(env, item);
        if (env->fault_occurred) break;
        // The array takes its own reference to the element, so ours is released right after.
        xmlrpc_array_append_item(env, array, element);
        xmlrpc_DECREF(element);
    }
    return array;
}

// Every method arrives here: the simulation checks names, types and tokens.
xmlrpc_value* Dispatch(xmlrpc_env* env, const char*, const char* methodName, xmlrpc_value* params, void* info)
{
    // The pointer is the &sim_ that Start registered together with this function.
    Sim& sim = *static_cast<Sim*>(info);
    std::vector<RpcArg> args;
    const int count = xmlrpc_array_size(env, params);
    for (int i = 0; i < count && !env->fault_occurred; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(env, params, i, &item);
        if (env->fault_occurred) break;
        RpcArg arg;
        // The letter in arg.type is what Sim::Call compares with the method's signature. The
        // string case leaves it at its default.
        switch (xmlrpc_value_type(item)) {
        case XMLRPC_TYPE_STRING: {
            const char* text = nullptr;
            size_t length = 0;
            // The library returns a malloc'ed copy that the caller must free. The explicit length
            // keeps zero bytes inside the text.
            xmlrpc_read_string_lp(env, item, &length, &text);
            if (!env->fault_occurred) {
                arg.s.assign(text, length);
                std::free(const_cast<char*>(text));
            }
            break;
        }
        case XMLRPC_TYPE_INT:
            arg.type = 'i';
            xmlrpc_read_int(env, item, &arg.i);
            break;
        case XMLRPC_TYPE_BOOL: {
            xmlrpc_bool b = 0;
            arg.type = 'b';
            xmlrpc_read_bool(env, item, &b);
            arg.b = b != 0;
            break;
        }
        // No signature contains '?', so an unsupported type ends as an argument fault from
        // Sim::Call instead of being refused here.
        default: arg.type = '?'; break;
        }
        // Reading the item gave us a reference, which is released even when decoding its value
        // failed.
        xmlrpc_DECREF(item);
        args.push_back(std::move(arg));
    }
    if (env->fault_occurred) return nullptr;
    const RpcResult result = sim.Call(methodName, args);
    // Held back outside the simulation's lock: other connections are served meanwhile.
    if (const int delay = sim.RpcDelayMs(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // A handler's failure becomes an XML-RPC fault inside a normal HTTP 200 answer. With the fault
    // set in env, the registry expects no value.
    if (result.fault != 0) {
        xmlrpc_env_set_fault(env, result.fault, result.faultText.c_str());
        return nullptr;
    }
    return ToXmlrpc(env, result.value);
}

// Case-insensitive: header names.
bool SameText(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        // The casts matter: tolower is undefined for negative char values, which bytes above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// For " close " the first kept index is 1 and the last is 5, so 5 - 1 + 1 = 5 characters remain.
// Text of blanks alone gives an empty string.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// What the server needs of one request head.
struct RequestHead {
    std::string method;
    std::string path;
    bool http11 = false;
    // -1 means that the header was absent, which Serve answers with 411.
    long long contentLength = -1;
    bool close = false;      // "Connection: close", or HTTP/1.0 without keep-alive
    bool keepAlive = false;  // "Connection: keep-alive"
};

// Expects the head without its closing blank line. In "POST /RPC2 HTTP/1.1" the spaces are at 4
// and 10, so the path is the 10 - 4 - 1 = 5 characters from index 5. False means that the caller
// should answer 400.
bool ParseHead(const std::string& head, RequestHead* out)
{
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    out->method = requestLine.substr(0, sp1);
    out->path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = requestLine.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    out->http11 = version == "HTTP/1.1";
    // Here at is the line break before a header line, so the line starts at at + 2. The last line
    // has no break after it: lineEnd becomes npos, the line is still parsed, and then the loop
    // ends.
    for (size_t at = lineEnd; at != std::string::npos && at + 2 < head.size(); at = lineEnd) {
        lineEnd = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, lineEnd == std::string::npos ? std::string::npos : lineEnd - at - 2);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        const std::string name = line.substr(0, colon);
        const std::string value = Trimmed(line.substr(colon + 1));
        if (SameText(name, "Content-Length")) {
            // Nine digits at most keep stoll from overflowing and throwing, and the digit check
            // refuses signs.
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
            out->contentLength = std::stoll(value);
        } else if (SameText(name, "Transfer-Encoding")) {
            return false;  // XML-RPC clients send a length
        } else if (SameText(name, "Connection")) {
            out->close = SameText(value, "close");
            out->keepAlive = SameText(value, "keep-alive");
        }
    }
    if (!out->http11 && !out->keepAlive) out->close = true;
    return true;
}

// Content-Length is written even for an empty body, so the client knows where the answer ends on a
// connection that stays open. The close flag just sets the header; closing is left to Serve.
std::string HttpReply(const char* status, const std::string& body, bool close)
{
    std::string reply = std::string("HTTP/1.1 ") + status + "\r\n";
    if (!body.empty()) reply += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += close ? "Connection: close\r\n\r\n" : "Connection: Keep-Alive\r\n\r\n";
    reply += body;
    return reply;
}

bool SendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

RpcServer::RpcServer(Sim& sim) : sim_(sim) {}

RpcServer::~RpcServer()
{
    // Serving threads use the registry, so they must be joined before it is freed.
    Stop();
    if (registry_ != nullptr) xmlrpc_registry_free(registry_);
}

bool RpcServer::Start(uint16_t port)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    registry_ = xmlrpc_registry_new(&env);
    // No method is registered by name, so the default method receives whatever name the client
    // sends.
    if (!env.fault_occurred) xmlrpc_registry_set_default_method(&env, registry_, &Dispatch, &sim_);
    const bool ok = !env.fault_occurred;
    if (!ok) std::fprintf(stderr, "nmsim: XML-RPC registry: %s\n", env.fault_string);
    xmlrpc_env_clean(&env);
    if (!ok) return false;
    listenFd_ = ListenOnLoopback(port, static_cast<int>(kMaxConnections));
    if (listenFd_ < 0) return false;
    // Must be set before the thread starts, or AcceptLoop could read false and return at once.
    running_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: joining the acceptor first means that no connection can be added after
// DropConnections has run. A thread in the middle of a call finishes it, including any configured
// delay, before its join returns. Without a running acceptor this does nothing.
void RpcServer::Stop()
{
    if (!acceptThread_.joinable()) return;
    running_ = false;
    acceptThread_.join();
    DropConnections();
    std::list<std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is moved out so that the joins run without mutex_. A leaving thread takes that
        // mutex to close its socket, and holding it here would deadlock.
        left.swap(connections_);
    }
    for (const auto& c : left) c->thread.join();
    close(listenFd_);
    listenFd_ = -1;
}

std::string RpcServer::ConnectionStats()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A finished connection stays in the list until it is reaped, so done is checked rather than
    // counting entries.
    const size_t open = static_cast<size_t>(std::count_if(
        connections_.begin(), connections_.end(), [](const std::unique_ptr<Connection>& c) { return !c->done; }));
    return "accepted=" + std::to_string(accepted_) + " open=" + std::to_string(open);
}

void RpcServer::DropConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The serving thread sees the end, leaves and closes the socket.
    for (const auto& c : connections_) {
        // shutdown wakes the thread waiting in poll but leaves the descriptor allocated, and its
        // owner closes it.
        if (!c->done) shutdown(c->fd, SHUT_RDWR);
    }
}

void RpcServer::ReapFinished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Taken before the splice, because afterwards the node belongs to the other list and
            // its successor is no longer the next one here.
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (const auto& c : finished) c->thread.join();
}

void RpcServer::AcceptLoop()
{
    while (running_) {
        ReapFinished();
        pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
        // A timeout or an error leads back to the loop condition, so a stop is noticed and
        // finished threads are reaped even without new clients.
        if (poll(&p, 1, kPollTickMs) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t open = static_cast<size_t>(std::count_if(
            connections_.begin(), connections_.end(), [](const std::unique_ptr<Connection>& c) { return !c->done; }));
        // With 48 open, the next client is closed without an HTTP answer and is not counted in
        // accepted_.
        if (open >= kMaxConnections) {
            close(fd);
            continue;
        }
        ++accepted_;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The reference outlives the move below: the list owns a pointer, and the Connection
        // itself stays where it is until its thread has been joined.
        Connection& c = *connection;
        connections_.push_back(std::move(connection));
        c.thread = std::thread([this, &c] {
            Serve(c);
            // Closed under the lock: DropConnections never shuts a reused descriptor.
            std::lock_guard<std::mutex> closing(mutex_);
            close(c.fd);
            c.done = true;
        });
    }
}

void RpcServer::Serve(Connection& connection)
{
    const int fd = connection.fd;
    // Bytes read beyond one request stay here and begin the next, so requests sent back to back
    // are answered in order.
    std::string pending;
    // More bytes into pending; false on close, error, stop or idle limit.
    auto receive = [&] {
        for (int idleMs = 0; running_ && idleMs < kIdleLimitMs; idleMs += kPollTickMs) {
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            const int ready = poll(&p, 1, kPollTickMs);
            if (ready < 0) return false;
            if (ready == 0) continue;
            char chunk[4096];
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            pending.append(chunk, static_cast<size_t>(got));
            return true;
        }
        return false;
    };
    while (running_) {
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            // Checked before more is read, so the buffer can pass the limit by up to one 4096-byte
            // chunk.
            if (pending.size() > kMaxHeadBytes) {
                SendAll(fd, HttpReply("431 Request Header Fields Too Large", "", true));
                return;
            }
            if (!receive()) return;
        }
        RequestHead head;
        // After an unreadable head the start of the next request is unknown, so the connection
        // ends. The refusals below end it too, since an unread body would be taken for a head.
        if (!ParseHead(pending.substr(0, headEnd), &head)) {
            SendAll(fd, HttpReply("400 Bad Request", "", true));
            return;
        }
        if (head.method != "POST" || head.path != kPath) {
            SendAll(fd, HttpReply(head.method != "POST" ? "405 Method Not Allowed" : "404 Not Found", "", true));
            return;
        }
        // The negative case is tested first, because -1 cast to size_t would be a huge length.
        if (head.contentLength < 0 || static_cast<size_t>(head.contentLength) > kMaxBodyBytes) {
            SendAll(fd, HttpReply(head.contentLength < 0 ? "411 Length Required" : "413 Payload Too Large", "", true));
            return;
        }
        // The 4 skips the blank line: a head ending at 120 with a length of 300 puts the body at
        // 124 up to, but not including, 424.
        const size_t bodyStart = headEnd + 4;
        const size_t bodyEnd = bodyStart + static_cast<size_t>(head.contentLength);
        while (pending.size() < bodyEnd) {
            if (!receive()) return;
        }
        std::string reply;
        Answer(pending.substr(bodyStart, bodyEnd - bodyStart), &reply);
        pending.erase(0, bodyEnd);
        if (!SendAll(fd, reply) || head.close) return;
    }
}

void RpcServer::Answer(const std::string& body, std::string* reply)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block* output = nullptr;
    // A malformed call comes back as an XML-RPC fault; only a failure of the
    // library itself is an HTTP error.
    xmlrpc_registry_process_call2(&env, registry_, body.data(), body.size(), nullptr, &output);
    // The request was read completely, so even a 500 leaves the connection usable.
    if (env.fault_occurred || output == nullptr) {
        *reply = HttpReply("500 Internal Server Error", "", false);
    } else {
        *reply = HttpReply("200 OK", std::string(XMLRPC_MEMBLOCK_CONTENTS(char, output), XMLRPC_MEMBLOCK_SIZE(char, output)),
                           false);
    }
    // The reply holds its own copy of the bytes, so the library's block can go.
    if (output != nullptr) XMLRPC_MEMBLOCK_FREE(char, output);
    xmlrpc_env_clean(&env);
}

}  // namespace nmsim
