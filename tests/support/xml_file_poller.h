// A reader polling a file that the code under test rewrites: Python reads it
// as fast as it can until told to stop, counting its reads, the reads that do
// not parse as XML, and the times the file was gone after it first appeared.
// The poller is a process of its own, started before the test forks anything
// else, with its answer in a file: no pipe of the test is ever held open by it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace testsupport {

class XmlFilePoller {
public:
    struct Counts {
        long reads = -1;
        long bad = -1;       // reads that did not parse
        long vanished = -1;  // times the file was missing after it had appeared
    };

    // Returns once the poller runs (or after 10 s; then Stop reports -1s).
    explicit XmlFilePoller(const std::string& path)
    {
        std::remove(kStop);
        std::remove(kStarted);
        std::remove(kOut);
        WriteFile(kScript, R"(
import os, sys, xml.etree.ElementTree as ET
path, stop, started, out = sys.argv[1:5]
open(started, 'w').close()
reads = bad = vanished = 0
seen = False
while not os.path.exists(stop):
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except FileNotFoundError:
        vanished += 1 if seen else 0
        continue
    seen = True
    reads += 1
    try:
        ET.fromstring(data)
    except ET.ParseError:
        bad += 1
with open(out, 'w') as f:
    f.write('%d %d %d\n' % (reads, bad, vanished))
)");
        const char* argv[] = {"python3", kScript, path.c_str(), kStop, kStarted, kOut, nullptr};
        if (posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(kStarted, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~XmlFilePoller() { Stop(); }
    XmlFilePoller(const XmlFilePoller&) = delete;
    XmlFilePoller& operator=(const XmlFilePoller&) = delete;

    Counts Stop()
    {
        if (pid_ > 0) {
            WriteFile(kStop, "");
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            std::istringstream in(ReadFile(kOut));
            in >> counts_.reads >> counts_.bad >> counts_.vanished;
        }
        return counts_;
    }

private:
    static constexpr const char* kScript = "/tmp/xml_file_poller.py";
    static constexpr const char* kStop = "/tmp/xml_file_poller.stop";
    static constexpr const char* kStarted = "/tmp/xml_file_poller.started";
    static constexpr const char* kOut = "/tmp/xml_file_poller.out";
    pid_t pid_ = -1;
    Counts counts_;
};

}  // namespace testsupport
