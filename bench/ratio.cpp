// The benchmarks' main: runs every benchmark, then prints the goals table (see ratio.h).
#include "bench/ratio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {
namespace {

// Chooses how print_table treats a row: Ratio judges the median ratio against the goal, Millis
// judges our median time, None prints figures without a verdict, and Elsewhere prints only the
// names, with no figures at all.
enum class GoalKind { Ratio, Millis, Elsewhere, None };

struct Row {
    std::string key;
    const char* what;
    const char* reference;
    GoalKind kind;
    double goal;  // the largest ratio, or the most milliseconds
    // ratio_row grows all three in step, one element per pass, while time_row grows only ours_ms.
    // print_table relies on that: samples without ratios mean a time row.
    std::vector<double> ours_ms, ref_ms, ratios;
};

// The speed goals, in the order the table prints them. Rows without a goal print their figures
// beside the others (a second reference, a count to compare).
std::vector<Row>& rows() {
    static auto* r = new std::vector<Row>{
        {"jpeg_baseline_photo", "JPEG baseline 2048x2048, photograph", "libjpeg-turbo", GoalKind::Ratio, 1.5},
        {"jpeg_baseline_smooth", "JPEG baseline 2048x2048, smooth picture", "libjpeg-turbo", GoalKind::Ratio, 1.5},
        {"jpeg_progressive_photo", "JPEG progressive 2048x2048, photograph", "libjpeg-turbo", GoalKind::Ratio, 1.5},
        {"jpeg_progressive_smooth", "JPEG progressive 2048x2048, smooth picture", "libjpeg-turbo", GoalKind::Ratio, 1.5},
        {"png_rgb", "PNG 2048x2048 RGB, photograph, adaptive filters", "libpng", GoalKind::Ratio, 1.0},
        {"png_rgba", "PNG 2048x2048 RGBA, photograph, adaptive filters", "libpng", GoalKind::Ratio, 1.0},
        {"png_rgba_synthetic", "PNG 2048x2048 RGBA, synthetic, adaptive filters", "libpng", GoalKind::Ratio, 1.0},
        {"png_libspng", "PNG 2048x2048 RGB, photograph", "libspng", GoalKind::None, 0},
        {"inflate_zlib", "inflate 16 MiB, photograph RGBA, exact output size", "zlib", GoalKind::Ratio, 1.0},
        {"inflate_zlib_synthetic", "inflate 16 MiB, synthetic RGBA, exact output size", "zlib", GoalKind::Ratio, 1.0},
        {"inflate_libdeflate", "inflate 16 MiB, photograph RGBA, exact output size", "libdeflate", GoalKind::None, 0},
        {"json_rapidjson", "JSON of a real glTF, full tree", "RapidJSON", GoalKind::Ratio, 1.0},
        {"json_simdjson", "JSON of a real glTF, full tree", "simdjson", GoalKind::None, 0},
        {"glb_assimp", "GLB to world-space triangles, normals, tangents", "assimp", GoalKind::Ratio, 0.5},
        {"glb_tinygltf", "GLB container and JSON", "tinygltf", GoalKind::Ratio, 1.0},
        {"clusters_meshopt", "triangle order and clusters", "meshoptimizer", GoalKind::None, 0},
        {"conversion", "whole conversion, 100,000 triangles, two 2048x2048 PNGs", "(own figure)",
         GoalKind::Millis, 300},
        {"tick_idle", "idle tick through the DLL, not focused", "(stand-in, below)", GoalKind::Elsewhere, 0},
        {"watchdog", "watchdog pass with apply, three full stores", "(stand-in, below)", GoalKind::Elsewhere, 0},
    };
    return *r;
}

// Finds a row by a linear search, or appends one without a goal, whose empty `what` makes the
// table show the key. Appending may move the vector's elements, so a reference from an earlier
// call must not be used after a new key has been added.
Row& row(const char* key) {
    for (Row& r : rows())
        if (r.key == key) return r;
    rows().push_back(Row{key, "", "", GoalKind::None, 0, {}, {}, {}});
    return rows().back();
}

// Takes a copy so that sorting leaves the caller's samples in pass order. With an even count the
// two middle values are averaged: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// steady_clock never goes backwards, so an adjustment of the system time during f cannot distort
// the result.
double millis(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void print_table() {
    std::printf("\nGoals (medians over every pass of this run; ratio = our time / the reference's, "
                "below 1 is faster)\n");
    std::printf("%-58s %-17s %10s %10s %7s %8s  %s\n", "what", "reference", "ours ms", "ref ms", "ratio", "goal",
                "");
    for (const Row& r : rows()) {
        char goal[32] = "";
        if (r.kind == GoalKind::Ratio) std::snprintf(goal, sizeof goal, "<=%.1fx", r.goal);
        if (r.kind == GoalKind::Millis) std::snprintf(goal, sizeof goal, "<=%.0fms", r.goal);
        const char* what = *r.what ? r.what : r.key.c_str();
        // Tested before the check for samples, otherwise these rows would be printed as not run.
        if (r.kind == GoalKind::Elsewhere) {
            std::printf("%-58s %-17s %10s %10s %7s %8s\n", what, r.reference, "", "", "", "");
            continue;
        }
        if (r.ours_ms.empty()) {
            std::printf("%-58s %-17s %10s %10s %7s %8s  not run\n", what, r.reference, "-", "-", "-", goal);
            continue;
        }
        double ours = median(r.ours_ms);
        if (r.ratios.empty()) {
            const char* verdict = r.kind == GoalKind::Millis ? (ours <= r.goal ? "met" : "NOT MET") : "";
            std::printf("%-58s %-17s %10.3f %10s %7s %8s  %s\n", what, r.reference, ours, "", "", goal, verdict);
            continue;
        }
        // The median of the per-pass ratios need not equal the quotient of the two medians printed
        // beside it. Our times 2, 9, 4 against 2, 3, 8 give ratios 1, 3, 0.5 with median 1, while
        // the medians 4 and 3 would give 1.33.
        double ratio = median(r.ratios);
        const char* verdict = r.kind == GoalKind::Ratio ? (ratio <= r.goal ? "met" : "NOT MET") : "";
        std::printf("%-58s %-17s %10.3f %10.3f %7.2f %8s  %s\n", what, r.reference, ours, median(r.ref_ms), ratio,
                    goal, verdict);
    }
}

}  // namespace

// The library may call a benchmark function several times with different iteration counts. The
// local vectors hold this call's passes for the counters, and the row gathers those of every call
// for the table.
void ratio_row(benchmark::State& state, const char* key, const std::function<void()>& ours,
               const std::function<void()>& ref) {
    Row& r = row(key);
    std::vector<double> o, f, q;
    for (auto _ : state) {
        double a = millis(ours);
        double b = millis(ref);
        o.push_back(a);
        f.push_back(b);
        q.push_back(a / b);
    }
    r.ours_ms.insert(r.ours_ms.end(), o.begin(), o.end());
    r.ref_ms.insert(r.ref_ms.end(), f.begin(), f.end());
    r.ratios.insert(r.ratios.end(), q.begin(), q.end());
    state.counters["ours_ms"] = median(o);
    state.counters["ref_ms"] = median(f);
    state.counters["ratio"] = median(q);
}

void time_row(benchmark::State& state, const char* key, const std::function<void()>& body) {
    Row& r = row(key);
    std::vector<double> t;
    for (auto _ : state) t.push_back(millis(body));
    r.ours_ms.insert(r.ours_ms.end(), t.begin(), t.end());
    state.counters["ms"] = median(t);
}

}  // namespace bench

int main(int argc, char** argv) {
    // Removes the flags it knows from argv, so whatever remains is unrecognized and ends the
    // program before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the run, since the benchmarks fill the rows. The verdicts do not reach the exit
    // code: a missed goal still returns 0.
    bench::print_table();
    return 0;
}
