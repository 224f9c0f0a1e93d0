// Starts the stand-in network manager for a test and talks to it: an
// XML-RPC client, a notification stream reader and the control channel.
// Written from the protocol, apart from the stand-in's own code.
#pragma once

#include <sys/types.h>
#include <xmlrpc-c/base.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct xmlrpc_client;

namespace nmsimtest {

struct NmsimPorts {
    uint16_t rpc = 4445;
    uint16_t stream = 24112;
    uint16_t control = 24113;
};

class NmsimProcess {
public:
    NmsimProcess() = default;
    ~NmsimProcess();
    // Starts nmsim with the user "admin" (password in a file) and the
    // arguments given; waits until its ready file exists.
    bool Start(const std::vector<std::string>& extraArgs = {}, const std::string& password = "Fixture-Pw-7");
    void Stop();
    std::string Control(const std::string& line);  // one command, its reply line
    std::string Log() const;                        // the call log so far
    // Waits until the call log holds text; false after the time-out.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string Url() const;
    const std::string& Dir() const { return dir_; }
    NmsimPorts ports;
    std::string binary = NMSIM_BINARY;  // another build's, for a benchmark's baseline

private:
    pid_t pid_ = -1;
    std::string dir_;
};

// One XML-RPC call's outcome.
struct RpcReply {
    int fault = 0;  // 0: value holds the result
    std::string faultText;
    xmlrpc_value* value = nullptr;
    ~RpcReply();
    RpcReply() = default;
    RpcReply(const RpcReply&) = delete;
    RpcReply& operator=(const RpcReply&) = delete;
    RpcReply(RpcReply&& other) noexcept;
    std::string String() const;       // "" unless a string
    int Int() const;                  // -1 unless an int
    std::vector<xmlrpc_value*> Items() const;  // array items, borrowed
    bool IsType(xmlrpc_type type) const;
};

class RpcClient {
public:
    explicit RpcClient(const std::string& url);
    ~RpcClient();
    // format is the xmlrpc-c format string of the arguments, e.g. "(ss)".
    RpcReply Call(const char* method, const char* format, ...);

private:
    std::string url_;
    ::xmlrpc_client* client_ = nullptr;
};

// The gateway's side of the notification stream.
class StreamReader {
public:
    ~StreamReader();
    bool Connect(uint16_t port);
    // Sends the authorization request and reads the answer once (200 bytes at most).
    std::string Authorize(const std::string& token);
    // Next complete element ("<data>\n" ... "</data>\n" and the like) for
    // which match is true; "" after the time-out. Elements that do not match
    // are skipped.
    std::string Next(const std::function<bool(const std::string&)>& match,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the raw text received contains text.
    bool WaitForRaw(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the manager closed the stream within the time-out.
    bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string& Raw() const { return raw_; }

private:
    bool Fill(std::chrono::milliseconds timeout);  // false on time-out or close
    std::string CutElement();

    int fd_ = -1;
    bool closed_ = false;
    std::string raw_;      // everything received
    std::string pending_;  // received and not yet cut
};

// The text of the first child element name of an element, "" when absent.
std::string Field(const std::string& element, const std::string& name);

}  // namespace nmsimtest
