// Measuring helpers shared by the benchmarks: peak resident size and CPU time of this process or
// of its waited children, and a command run so that its own peak is measured.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace trv_bench {

inline double peak_rss_mb(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// User and system CPU seconds so far: on a busy machine they compare the two sides where the
// wall time shows mostly the waiting for a core.
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command; true when it exits 0. A child forked from this process carries this
// process's peak in its own figure, so the command runs under /usr/bin/time, which forks it from
// a small process, and *peak_mb gets the command's own peak (the children's figure, which
// includes this process's, when there is no /usr/bin/time). rss_file: a scratch file for time.
inline bool run_measured(const std::string& command, const std::string& rss_file,
                         double* peak_mb) {
    const bool timed = ::access("/usr/bin/time", X_OK) == 0;
    std::string quoted = "'";
    for (char c : command) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    std::string cmd = timed ? "/usr/bin/time -f %M -o " + rss_file + " sh -c " + quoted : command;
    if (std::system(cmd.c_str()) != 0) {
        return false;
    }
    if (peak_mb != nullptr) {
        double kb = 0;
        std::ifstream f(rss_file);
        *peak_mb = (timed && (f >> kb)) ? kb / 1024.0 : peak_rss_mb(RUSAGE_CHILDREN);
    }
    return true;
}

}  // namespace trv_bench
