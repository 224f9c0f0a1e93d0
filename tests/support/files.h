// Test helpers: whole-file reads and writes, the sandbox check, and xmllint
// as an independent reader of the XML files the service writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The service's real paths are only private inside the sandbox.
inline bool InSandbox()
{
    const char* flag = getenv("HARTGW_SANDBOX");
    return flag != nullptr && std::string(flag) == "1";
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string SourceFile(const std::string& relative)
{
    const char* root = getenv("HARTGW_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// Runs a program without a shell; its standard output, and the exit status in *status.
inline std::string RunCapture(const std::vector<std::string>& args, int* status)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return out;
}

inline bool XmllintWellFormed(const std::string& path)
{
    int status = -1;
    RunCapture({"xmllint", "--noout", path}, &status);
    return status == 0;
}

// The string value of an XPath expression, as xmllint reads the file.
inline std::string XmllintString(const std::string& path, const std::string& xpath)
{
    int status = -1;
    std::string out = RunCapture({"xmllint", "--xpath", "string(" + xpath + ")", path}, &status);
    if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its answer with a newline
    return out;
}

inline int XmllintCount(const std::string& path, const std::string& xpath)
{
    int status = -1;
    std::string out = RunCapture({"xmllint", "--xpath", "count(" + xpath + ")", path}, &status);
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

}  // namespace testsupport
