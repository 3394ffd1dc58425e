// One seeded reliability workload (tests/reliability/workload.h), run once, its report printed
// as one JSON object on stdout. bench/reliability_long runs many of these side by side.
//
//   kova_workload_run --suite one-drive-faulty --seed 7 [--scale 10 | --operations 2500] [--log]
//
// Exit status: 0 when the run kept every promise, 1 when it broke one (the report says which,
// and stderr has the log's last lines and how to reproduce the run), 2 for bad arguments.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/reliability/workload.h"

using namespace kova::reliability;

int main(int argc, char** argv) {
    CLI::App app{"Runs one seeded reliability workload and prints its report as JSON."};
    std::string suite_name;
    std::uint64_t seed = 1;
    double scale = 1;
    unsigned operations = 0;
    bool print_log = false;
    std::vector<std::string> names;
    // The accepted names come from the suite table itself, so a suite added there is selectable
    // without a change here.
    for (const auto& s : kSuites)
        names.push_back(s.name);
    app.add_option("--suite", suite_name, "the workload")->required()->check(CLI::IsMember(names));
    app.add_option("--seed", seed, "seed of the run (decimal or 0x hex)")->required();
    app.add_option("--scale", scale, "steps as a multiple of the suite's (default 1)")
        ->check(CLI::PositiveNumber);
    app.add_option("--operations", operations, "steps (overrides --scale)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--log", print_log, "print every request with its outcome to stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error and returns 0 for a help request. Every other parse
        // error becomes 2, which keeps 1 for a run that broke a promise.
        return app.exit(e) == 0 ? 0 : 2;
    }

    Suite suite = Suite::OneDriveFaulty;
    // The index in kSuites is cast straight to Suite, so the table must stay in the order of the
    // enumerators. The parser has already rejected unknown names, so one entry matches.
    for (unsigned i = 0; i < kSuites.size(); ++i)
        if (suite_name == kSuites[i].name)
            suite = Suite(i);
    // 0 means the option was not given, as PositiveNumber refuses an explicit 0. Adding 0.5 rounds
    // to the nearest step: 25 steps at scale 0.1 are 2.5, which becomes 3.
    if (operations == 0)
        operations = unsigned(kSuites[unsigned(suite)].operations * scale + 0.5);
    WorkloadOptions o = suite_options(suite, seed, operations);

    auto start = std::chrono::steady_clock::now();
    WorkloadReport r = Workload(o).run();
    double host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Shortfalls are judged from the finished report against the suite and its options. They count
    // as failures of the run just as violations do.
    std::vector<std::string> short_of = shortfalls(suite, o, r);

    nlohmann::json breaches;
    // kBreachNames and r.breaches share one index, so their orders must agree.
    for (unsigned b = 0; b < kBreachNames.size(); ++b)
        breaches[kBreachNames[b]] = r.breaches[b];
    // Set after the loop so that it replaces any plain count stored under the same key. Shortfalls
    // have no breach kind of their own and are added here: one other breach and two shortfalls
    // give 3.
    breaches["other"] = r.count(Breach::Other) + short_of.size();
    nlohmann::json out = {
        {"suite", suite_name},
        {"seed", seed},
        {"operations", operations},
        {"requests", r.requests},
        {"succeeded", r.succeeded},
        {"failed", r.failed},
        {"reads_ok", r.reads_ok},
        {"bytes_verified", r.bytes_verified},
        {"faults_injected", r.faults_injected},
        {"faults", r.faults},
        {"aborts", r.aborts},
        {"device_resets", r.device_resets},
        {"bus_resets", r.bus_resets},
        {"port_driver_timeouts", r.timeouts},
        {"virtual_seconds", double(r.virtual_time) / 1e9},
        {"host_seconds", host_seconds},
        {"breaches", breaches},
        {"violations", r.violations},
        {"shortfalls", short_of},
    };
    // The report is the only thing the run itself puts on stdout; the log and the failure text go
    // to stderr, so a caller can parse stdout whole.
    std::cout << out.dump() << "\n";

    if (print_log)
        for (const auto& line : r.log)
            std::fprintf(stderr, "%s\n", line.c_str());
    // Decides both the diagnostics below and the exit status, so a status of 1 comes with its
    // explanation on stderr.
    bool clean = r.violations.empty() && short_of.empty();
    if (!clean) {
        for (const auto& s : short_of)
            std::fprintf(stderr, "  %s\n", s.c_str());
        std::fprintf(stderr, "%s %s seed %llu (%u steps):\n%s", argv[0], suite_name.c_str(),
                     (unsigned long long)seed, operations, r.explain(seed).c_str());
    }
    return clean ? 0 : 1;
}
