// The call log tests read: one line per call, control command and stream
// event, tab-separated, flushed at once. Callers mask secrets before writing.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace nmsim {

class CallLog {
public:
    ~CallLog();
    bool Open(const std::string& path);  // appends; false when it cannot be opened
    // Writes "seq<TAB>ms<TAB>field<TAB>field...". Tabs, newlines and
    // backslashes inside a field are escaped so one entry stays one line.
    void Write(const std::vector<std::string>& fields);

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    unsigned long seq_ = 0;
};

// Milliseconds on the monotonic clock since the process started.
long long NowMs();

}  // namespace nmsim
