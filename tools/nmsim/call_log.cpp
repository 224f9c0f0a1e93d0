/*
 * Turns each entry into one tab-separated line with a running number and a time, and appends it to
 * the file under a lock, so several threads can share one log.
 */
#include "tools/nmsim/call_log.h"

#include <chrono>

namespace nmsim {

namespace {

const auto kStart = std::chrono::steady_clock::now();

std::string EscapeField(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Doubling the backslash keeps the escapes unambiguous: a tab and a literal backslash
        // followed by t stay different.
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
}

CallLog::~CallLog()
{
    if (file_ != nullptr) std::fclose(file_);
}

bool CallLog::Open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void CallLog::Write(const std::vector<std::string>& fields)
{
    // Number, time and output share one lock, so lines stand in number order. Without an open file
    // the number does not advance.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    // Appended piece by piece: a temporary built with "\t" + text trips
    // GCC 12's -Wrestrict in optimised builds.
    std::string line = std::to_string(++seq_);
    line += '\t';
    line += std::to_string(NowMs());
    for (const std::string& f : fields) {
        line += '\t';
        line += EscapeField(f);
    }
    line += '\n';
    std::fputs(line.c_str(), file_);
    std::fflush(file_);
}

}  // namespace nmsim
