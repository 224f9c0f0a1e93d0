/*
 * Runs the simulator as a child process and gives tests blocking, time-limited ways to observe it.
 * NmsimProcess writes a user file into a fresh directory, starts the binary with paths there, and
 * then uses the ready file and the call log for synchronisation. RpcClient makes calls whose
 * results travel in RpcReply, which owns one reference to the returned value. StreamReader
 * collects socket text in two buffers: one keeps the whole history for raw searches, the other is
 * consumed element by element. Ports and binary have to be set before Start, and Connect has to
 * succeed before a reader is used.
 */
#include "tests/tools/nmsim/nmsim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpc-c/client.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace nmsimtest {

namespace {

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps the socket out
// of a simulator started later by fork and exec.
int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both arrays share one index, so an opening and its closing text must stay at the same place. The
// newline belongs to the match: a tag followed by other text on its line does not start an
// element.
constexpr const char* kOpenings[] = {"<data>\n", "<event>\n", "<stdMoteReport>\n"};
constexpr const char* kClosings[] = {"</data>\n", "</event>\n", "</stdMoteReport>\n"};

}  // namespace

NmsimProcess::~NmsimProcess()
{
    Stop();
}

bool NmsimProcess::Start(const std::vector<std::string>& extraArgs, const std::string& password)
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/nmsim-test-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return false;
    dir_ = dirTemplate;
    // The temporary stream is closed at the end of this statement, so the user file is complete
    // before the child can read it.
    std::ofstream(dir_ + "/users") << "admin " << password << "\n";
    std::vector<std::string> args = {binary,
                                     "--users", dir_ + "/users",
                                     "--log", dir_ + "/calls.log",
                                     "--ready-file", dir_ + "/ready",
                                     "--rpc-port", std::to_string(ports.rpc),
                                     "--stream-port", std::to_string(ports.stream),
                                     "--control-port", std::to_string(ports.control)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
        // argv points into the strings of args, which live until execv replaces the process image.
        // execv needs the closing null pointer.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit leaves out the exit handlers and stream buffers copied
        // from the test process, which exit would run a second time.
        _exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Exists(dir_ + "/ready")) {
        int status = 0;
        // A child that ends early, for example with 127 after a failed exec, stops the wait at
        // once instead of after ten seconds. This waitpid has then already reaped it.
        if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void NmsimProcess::Stop()
{
    // A pid of 0 or -1 would make kill signal a process group or all processes it may reach. The
    // reset to -1 below also makes a second Stop, such as the destructor's, harmless.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Opens a new connection for each command. The five seconds apply to each byte and not to the
// whole reply, and a reply cut off by time-out or close is returned as far as it came, without its
// newline.
std::string NmsimProcess::Control(const std::string& line)
{
    const int fd = ConnectLoopback(ports.control);
    if (fd < 0) return "no control port";
    const std::string request = line + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error result; otherwise SIGPIPE would end the
    // test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char c = 0;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (poll(&p, 1, 5000) > 0 && recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    close(fd);
    return reply;
}

// Reads the whole file again on each call and gives "" when it cannot be opened.
std::string NmsimProcess::Log() const
{
    std::ifstream file(dir_ + "/calls.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The log is searched from its start, so text from an earlier step matches at once. To wait for a
// repeated call, the text must tell the two apart.
bool NmsimProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string NmsimProcess::Url() const
{
    return "http://127.0.0.1:" + std::to_string(ports.rpc) + "/RPC2";
}

RpcReply::~RpcReply()
{
    if (value != nullptr) xmlrpc_DECREF(value);
}

// The source gives up its pointer, so the reference is released once when both objects are
// destroyed.
RpcReply::RpcReply(RpcReply&& other) noexcept
    : fault(other.fault), faultText(std::move(other.faultText)), value(other.value)
{
    other.value = nullptr;
}

bool RpcReply::IsType(xmlrpc_type type) const
{
    return value != nullptr && xmlrpc_value_type(value) == type;
}

std::string RpcReply::String() const
{
    if (!IsType(XMLRPC_TYPE_STRING)) return "";
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* text = nullptr;
    size_t length = 0;
    // The library hands out a newly allocated copy that must be freed here. Taking the length
    // along keeps text with embedded zero bytes whole.
    xmlrpc_read_string_lp(&env, value, &length, &text);
    std::string out = env.fault_occurred ? "" : std::string(text, length);
    if (!env.fault_occurred) std::free(const_cast<char*>(text));
    xmlrpc_env_clean(&env);
    return out;
}

int RpcReply::Int() const
{
    // A real result of -1 looks the same as a wrong type, so a test that expects -1 should check
    // IsType as well.
    if (!IsType(XMLRPC_TYPE_INT)) return -1;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int v = -1;
    xmlrpc_read_int(&env, value, &v);
    xmlrpc_env_clean(&env);
    return v;
}

// The pointers stay valid as long as this reply holds its array, so they must not be used after
// the reply is gone, as with a temporary.
std::vector<xmlrpc_value*> RpcReply::Items() const
{
    std::vector<xmlrpc_value*> items;
    if (!IsType(XMLRPC_TYPE_ARRAY)) return items;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const int n = xmlrpc_array_size(&env, value);
    for (int i = 0; i < n && !env.fault_occurred; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(&env, value, i, &item);
        if (env.fault_occurred) break;
        items.push_back(item);
        xmlrpc_DECREF(item);  // the array keeps its reference
    }
    xmlrpc_env_clean(&env);
    return items;
}

RpcClient::RpcClient(const std::string& url) : url_(url)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // The library requires its global set-up before a client is created; the destructor undoes
    // both in reverse order.
    xmlrpc_client_setup_global_const(&env);
    xmlrpc_client_create(&env, XMLRPC_CLIENT_NO_FLAGS, "nmsim-test", "1.0", nullptr, 0, &client_);
    xmlrpc_env_clean(&env);
}

RpcClient::~RpcClient()
{
    if (client_ != nullptr) xmlrpc_client_destroy(client_);
    xmlrpc_client_teardown_global_const();
}

RpcReply RpcClient::Call(const char* method, const char* format, ...)
{
    RpcReply reply;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    va_list args;
    va_start(args, format);
    xmlrpc_client_call2f_va(&env, client_, url_.c_str(), method, format, &reply.value, args);
    va_end(args);
    if (env.fault_occurred) {
        // A fault with code 0 would read as success: the gateway takes it as -1.
        reply.fault = env.fault_code != 0 ? env.fault_code : -1;
        reply.faultText = env.fault_string != nullptr ? env.fault_string : "";
        // After a fault the library has not supplied a result, and the destructor must find null
        // here so that it releases nothing.
        reply.value = nullptr;
    }
    xmlrpc_env_clean(&env);
    return reply;
}

StreamReader::~StreamReader()
{
    if (fd_ >= 0) close(fd_);
}

bool StreamReader::Connect(uint16_t port)
{
    fd_ = ConnectLoopback(port);
    return fd_ >= 0;
}

// The answer goes to the caller alone and enters neither buffer, so Next and WaitForRaw do not see
// it.
std::string StreamReader::Authorize(const std::string& token)
{
    const std::string request =
        "<dustnet version=\"1.0\">\n<authrq>\n<token>" + token + "</token>\n</authrq>\n</dustnet>";
    send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[201] = {};
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 5000) <= 0) return "";
    const ssize_t got = recv(fd_, answer, 200, 0);
    return got > 0 ? std::string(answer, static_cast<size_t>(got)) : "";
}

// Makes one read of at most 300 bytes, so an element may need several calls. Both a time-out and a
// close return false; callers look at closed_ to tell them apart.
bool StreamReader::Fill(std::chrono::milliseconds timeout)
{
    if (closed_) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[300];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
        closed_ = true;
        return false;
    }
    raw_.append(chunk, static_cast<size_t>(got));
    pending_.append(chunk, static_cast<size_t>(got));
    return true;
}

// The earliest opening text starts an element; it ends at the first matching
// closing text after it. Text before it is stray and dropped.
std::string StreamReader::CutElement()
{
    size_t best = std::string::npos;
    size_t kind = 0;
    for (size_t k = 0; k < std::size(kOpenings); ++k) {
        const size_t at = pending_.find(kOpenings[k]);
        // npos is the largest size_t, so an opening that is absent never counts as earlier.
        if (at < best) {
            best = at;
            kind = k;
        }
    }
    if (best == std::string::npos) return "";
    const size_t end = pending_.find(kClosings[kind], best);
    // An unfinished element stays in pending_ untouched until more text arrives.
    if (end == std::string::npos) return "";
    const size_t stop = end + std::string(kClosings[kind]).size();
    std::string element = pending_.substr(best, stop - best);
    // Erasing from 0 also removes stray text in front. From "x<event>\nA</event>\n<da" the event
    // is returned and "<da" remains.
    pending_.erase(0, stop);
    return element;
}

// Buffered elements are examined before the time or the socket, so they are still found after a
// close. Rejected ones are gone for later calls, so a test waiting for two notifications must ask
// for them in order of arrival.
std::string StreamReader::Next(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (std::string e = CutElement(); !e.empty(); e = CutElement()) {
            if (match(e)) return e;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (!Fill(left) && closed_)) return "";
    }
}

// Searches all text received through Fill, including what Next has already consumed.
bool StreamReader::WaitForRaw(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (raw_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (!Fill(left) && closed_)) return raw_.find(text) != std::string::npos;
    }
    return true;
}

bool StreamReader::WaitForClose(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The result is ignored because closed_ ends the loop. Text read meanwhile stays available
        // to Next.
        Fill(left);
    }
    return true;
}

std::string Field(const std::string& element, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t at = element.find(open);
    if (at == std::string::npos) return "";
    const size_t end = element.find("</" + name + ">", at);
    // For "<a>12</a>" the opening is at 0 with 3 characters and the closing at 5, so 5 - 0 - 3 = 2
    // characters are taken.
    return end == std::string::npos ? "" : element.substr(at + open.size(), end - at - open.size());
}

}  // namespace nmsimtest
