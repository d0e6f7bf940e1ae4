// Comparisons of the project's road with the best plain form of the same work, measured in
// interleaved repetitions. Every ratio scripts/bench prints comes from here.
//
// Use:
//   kel::bench::Comparisons run(argc, argv);           // reads the options below
//   Road road;  Plain plain;                            // set-up, outside the measurement
//   kel::bench::Comparison c;
//   c.name = "tsa_read";                                // the summary's key: [a-z0-9_]+
//   c.what = "ReadDataSet through kelcmsrv, over a plain TCP stream from another process";
//   c.unit = "B";
//   c.units_per_iteration = 4 << 20;                    // what one iteration of either side does
//   c.project = {"ReadDataSet", [&](uint64_t n, std::string* why) { return road.Read(n, why); }};
//   c.baseline = {"plain stream", [&](uint64_t n, std::string* why) { return plain.Read(n, why); }};
//   run.Run(c);
//   return run.Finish();
//
// Contract:
// - A side's work does one iteration `n` times and answers true, or false with *why when it
//   failed (the comparison then reports the failure and gives no ratio). It leaves the side ready
//   for the next call; set-up and tear-down stay outside it.
// - Both sides do the same work on the same data. The baseline is the best plain form of that
//   work (the fastest way a plain program would do it), so the project's ratio should be at most
//   1; a comparison where it can honestly be above 1 says why in `above_one`.
// - Run sizes each side's n so that one repetition lasts about --seconds (unless the comparison
//   fixes `iterations`), runs one warm-up repetition of each side (then calls `measuring`, where
//   a side resets figures of its own), then `repetitions` pairs in
//   the order project, baseline, project, baseline ... Each pair gives one ratio: the project's
//   throughput over the baseline's (units per second), so higher is better and 1 is parity. The
//   two halves of a pair run back to back under the same load of a shared machine, so the load
//   cancels out of their ratio; the median of the pairs stands for the comparison. Pair i runs
//   on the i-th CPU of those the process may use (going round), with the sides' servers and
//   threads placed on the next ones through `partners`.
// - Output: for each comparison the median, minimum and maximum pair ratio, each side's median
//   rate and, when the median is above 1, the explanation (or a warning that the baseline is not
//   the best plain form; pairs above 1 around a median below it are the pairs' spread). Note() prints other figures (worst latencies, memory). With --summary
//   stdout gets exactly one line per comparison that gave a ratio,
//     name ratio median min max
//   and everything else goes to stderr.
// - Options: --summary; --repetitions=N pairs (default 30); --seconds=S per repetition (default
//   0.1); --filter=TEXT runs only the comparisons whose name contains TEXT.
// - Finish() answers the exit status: 0 when every comparison that ran gave its ratio, 1 when
//   one failed, 2 for an option not understood.
// - One thread at a time; the sides may run threads and processes of their own.
#ifndef BENCH_COMPARISON_H_
#define BENCH_COMPARISON_H_

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kel::bench {

// One iteration `iterations` times; false with *why when it failed.
using Work = std::function<bool(uint64_t iterations, std::string* why)>;

// For a side's work: sets *why and answers false.
inline bool Fail(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

// The work of an object that has `bool Run(uint64_t iterations, std::string* why)`; the object
// must outlive the comparison.
template <typename Road>
Work WorkOf(Road& road) {
  return [&road](uint64_t n, std::string* why) { return road.Run(n, why); };
}

struct Side {
  std::string label;
  Work work;
};

struct Comparison {
  std::string name;
  std::string what;                 // one line: what the two sides do
  std::string unit = "iterations";  // "B" prints as MB/s
  double units_per_iteration = 1;
  Side project;
  Side baseline;
  double goal = 0;                  // the least median ratio the project must reach; 0: none
  std::string above_one;            // why a ratio above 1 can be honest here; empty: it cannot
  uint64_t iterations = 0;          // per repetition of each side; 0: sized to --seconds
  int repetitions = 0;              // pairs; 0: --repetitions
  std::function<void()> measuring;  // called after the warm-up, before the first pair
  // Places the sides' other threads and processes (servers, readers) on `cpus`, the
  // `partner_cpus` CPUs after the caller's, before each pair: PinProcess and PinThread do it.
  // 0: the caller's own CPU.
  std::function<void(const cpu_set_t& cpus)> partners;
  int partner_cpus = 1;
  // False: nothing is pinned and the scheduler places every thread (for figures such as a worst
  // latency, which a thread held to one busy CPU would make its own).
  bool pinned = true;
};

// Every thread of process `pid` (and those it starts later) onto `cpus`.
inline void PinProcess(pid_t pid, const cpu_set_t& cpus) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') sched_setaffinity(std::atoi(entry->d_name), sizeof cpus, &cpus);
    closedir(dir);
  }
}

// One thread of this process onto `cpus`.
inline void PinThread(pthread_t thread, const cpu_set_t& cpus) {
  pthread_setaffinity_np(thread, sizeof cpus, &cpus);
}

struct Outcome {
  bool ok = false;
  double median = 0, min = 0, max = 0;    // of the pair ratios
  double project_rate = 0, baseline_rate = 0;  // medians, units per second
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// "12.3 MB/s", "45.6k round trips/s".
inline std::string FormatRate(double rate, const std::string& unit) {
  char text[64];
  if (unit == "B") {
    std::snprintf(text, sizeof text, "%.0f MB/s", rate / 1e6);
  } else {
    const char* scale = "";
    if (rate >= 1e6) rate /= 1e6, scale = "M";
    else if (rate >= 1e4) rate /= 1e3, scale = "k";
    std::snprintf(text, sizeof text, "%.1f%s %s/s", rate, scale, unit.c_str());
  }
  return text;
}

class Comparisons {
 public:
  Comparisons(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (std::strcmp(arg, "--summary") == 0) {
        summary_ = true;
      } else if (std::strncmp(arg, "--repetitions=", 14) == 0 && std::atoi(arg + 14) > 0) {
        repetitions_ = std::atoi(arg + 14);
      } else if (std::strncmp(arg, "--seconds=", 10) == 0 && std::atof(arg + 10) > 0) {
        seconds_ = std::atof(arg + 10);
      } else if (std::strncmp(arg, "--filter=", 9) == 0) {
        filter_ = arg + 9;
      } else {
        std::fprintf(stderr,
                     "%s: unknown option %s\nOptions: --summary --repetitions=N --seconds=S "
                     "--filter=TEXT\n",
                     argv[0], arg);
        status_ = 2;
      }
    }
    progress_ = isatty(2) != 0;
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed_)) cpus_.push_back(cpu);
    }
  }

  // Whether Run would run the comparison of this name (so a program can skip its set-up).
  bool Selected(const std::string& name) const {
    return status_ != 2 && name.find(filter_) != std::string::npos;
  }

  Outcome Run(const Comparison& c) {
    Outcome outcome;
    if (!Selected(c.name)) return outcome;
    const int pairs = c.repetitions > 0 ? c.repetitions : repetitions_;
    Note("== %s: %s\n", c.name.c_str(), c.what.c_str());
    std::string why;
    uint64_t n_project = c.iterations, n_baseline = c.iterations;
    if ((n_project == 0 && !Size(c.project, &n_project, &why)) ||
        (n_baseline == 0 && !Size(c.baseline, &n_baseline, &why)) ||
        !Warm(c.project, n_project, &why) || !Warm(c.baseline, n_baseline, &why)) {
      return Failed(c, why);
    }
    if (c.measuring) c.measuring();
    std::vector<double> ratios, project_rates, baseline_rates;
    for (int i = 0; i < pairs; ++i) {
      if (progress_) std::fprintf(stderr, "   pair %d of %d\r", i + 1, pairs);
      Pin(c, i);
      double t_project = 0, t_baseline = 0;
      const bool timed = Time(c.project, n_project, &t_project, &why) &&
                         Time(c.baseline, n_baseline, &t_baseline, &why);
      Unpin();
      if (!timed) return Failed(c, why);
      project_rates.push_back(c.units_per_iteration * static_cast<double>(n_project) / t_project);
      baseline_rates.push_back(c.units_per_iteration * static_cast<double>(n_baseline) /
                               t_baseline);
      ratios.push_back(project_rates.back() / baseline_rates.back());
    }
    if (progress_) std::fprintf(stderr, "%24s\r", "");
    outcome.ok = true;
    outcome.median = Median(ratios);
    outcome.min = *std::min_element(ratios.begin(), ratios.end());
    outcome.max = *std::max_element(ratios.begin(), ratios.end());
    outcome.project_rate = Median(project_rates);
    outcome.baseline_rate = Median(baseline_rates);
    Report(c, outcome, pairs, n_project, n_baseline);
    return outcome;
  }

  // A line of other figures under the last comparison (stderr with --summary).
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vfprintf(summary_ ? stderr : stdout, format, args);
    va_end(args);
    std::fflush(summary_ ? stderr : stdout);
  }

  int Finish() const { return status_; }

 private:
  // The CPUs of one machine differ in what else runs on them (and, in a virtual machine, on the
  // host's cores beneath), and two threads that hand work to each other run at another speed on
  // one CPU than on two. So one pair's halves run on one CPU with their partners on the next
  // ones, and the pairs go round every CPU the process may use: each run samples them all alike.
  void Pin(const Comparison& c, int pair) const {
    if (cpus_.empty() || !c.pinned) return;
    const size_t at = static_cast<size_t>(pair) % cpus_.size();
    cpu_set_t one, next;
    CPU_ZERO(&one);
    CPU_SET(cpus_[at], &one);
    sched_setaffinity(0, sizeof one, &one);
    if (!c.partners) return;
    CPU_ZERO(&next);
    for (size_t k = 1; k <= static_cast<size_t>(c.partner_cpus) && k < cpus_.size(); ++k)
      CPU_SET(cpus_[(at + k) % cpus_.size()], &next);
    c.partners(cpus_.size() > 1 && c.partner_cpus > 0 ? next : one);
  }
  void Unpin() const {
    if (!cpus_.empty()) sched_setaffinity(0, sizeof allowed_, &allowed_);
  }

  static bool Time(const Side& side, uint64_t n, double* seconds, std::string* why) {
    const auto start = std::chrono::steady_clock::now();
    if (!side.work(n, why)) {
      *why = side.label + ": " + *why;
      return false;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *seconds = std::max(*seconds, 1e-9);
    return true;
  }

  // Grows n until one repetition lasts --seconds; the runs it takes warm the side up.
  bool Size(const Side& side, uint64_t* n, std::string* why) const {
    *n = 1;
    for (;;) {
      double t = 0;
      if (!Time(side, *n, &t, why)) return false;
      if (t >= seconds_ || *n >= (uint64_t{1} << 40)) return true;
      // A short run says little about the rate: grow by at most 10x until the run is long
      // enough to scale from.
      const double factor = seconds_ * 1.05 / t;
      const double step = t < seconds_ / 5 ? std::clamp(factor, 2.0, 10.0) : factor;
      *n = std::max(*n + 1, static_cast<uint64_t>(std::ceil(static_cast<double>(*n) * step)));
    }
  }

  static bool Warm(const Side& side, uint64_t n, std::string* why) {
    double t = 0;
    return Time(side, n, &t, why);
  }

  Outcome Failed(const Comparison& c, const std::string& why) {
    if (progress_) std::fprintf(stderr, "%24s\r", "");
    std::fprintf(stderr, "%s: failed: %s\n", c.name.c_str(), why.c_str());
    status_ = std::max(status_, 1);
    return Outcome{};
  }

  void Report(const Comparison& c, const Outcome& o, int pairs, uint64_t n_project,
              uint64_t n_baseline) {
    Note("   %-28s %s (median; %llu iterations a repetition)\n", c.project.label.c_str(),
          FormatRate(o.project_rate, c.unit).c_str(), static_cast<unsigned long long>(n_project));
    Note("   %-28s %s (median; %llu iterations a repetition)\n", c.baseline.label.c_str(),
          FormatRate(o.baseline_rate, c.unit).c_str(),
          static_cast<unsigned long long>(n_baseline));
    Note("   ratio %.3f (min %.3f, max %.3f, %d interleaved pairs): the project's throughput over "
          "the baseline's, higher is better",
          o.median, o.min, o.max, pairs);
    if (o.median < 0.5) Note("; %.1fx the baseline's time", 1 / o.median);
    Note("\n");
    if (c.goal > 0)
      Note("   goal %.2f or more: %s\n", c.goal, o.median >= c.goal ? "met" : "MISSED");
    if (o.median > 1) {
      if (!c.above_one.empty())
        Note("   above 1: %s\n", c.above_one.c_str());
      else
        Note("   above 1 is suspicious: the baseline should be the best plain form of this "
             "work\n");
    } else if (o.max > 1) {
      if (!c.above_one.empty())
        Note("   some pairs above 1: %s\n", c.above_one.c_str());
      else
        Note("   some pairs above 1: the spread of the pairs under the machine's other work\n");
    }
    if (summary_) {
      std::printf("%s ratio %.3f %.3f %.3f\n", c.name.c_str(), o.median, o.min, o.max);
      std::fflush(stdout);
    }
  }

  cpu_set_t allowed_{};
  std::vector<int> cpus_;
  bool summary_ = false;
  bool progress_ = false;
  int repetitions_ = 30;
  double seconds_ = 0.1;
  std::string filter_;
  int status_ = 0;
};

}  // namespace kel::bench

#endif  // BENCH_COMPARISON_H_
