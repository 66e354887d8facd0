// ConvertKanjiCode to Shift_JIS against glibc iconv converting the same bytes
// to CP932, on chat-sized values (as the chat service converts every received
// value) and on one long EUC-JP text. iconv is told the source encoding; ours
// has to detect it. The iconv peer writes into a reused buffer while ours
// returns a fresh std::string per value, so the comparison favours iconv.
//
// After the runs a table gives the throughput ratio ours / iconv per case:
//   build/kanji_bench            (add --benchmark_filter=Chat or =Long for one part)
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text/KanjiCode.h"

namespace {

constexpr int kChatValues = 1'000'000;
constexpr size_t kLongTextBytes = 16u << 20;

// Many values in one buffer, so that the data set does not measure malloc.
struct CValueSet {
    std::string strBytes;
    std::vector<uint32_t> nOffsets{0};

    void Add(std::string_view v) {
        strBytes += v;
        nOffsets.push_back(static_cast<uint32_t>(strBytes.size()));
    }
    size_t Count() const { return nOffsets.size() - 1; }
    std::string_view At(size_t i) const {
        return std::string_view(strBytes).substr(nOffsets[i], nOffsets[i + 1] - nOffsets[i]);
    }
};

class CIconv {
public:
    CIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            std::fprintf(stderr, "iconv cannot convert %s to %s\n", from, to);
            std::exit(1);
        }
    }
    ~CIconv() { iconv_close(m_cd); }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    // Converts one whole value into out (reused); the length written. finish
    // writes the return to the initial shift state, which only the
    // ISO-2022-JP output of the set-up needs: CP932 has no shift states.
    size_t Convert(std::string_view in, std::vector<char>& out, bool finish = true) {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        if (out.size() < in.size() * 2 + 16) out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t left = in.size();
        char* dst = out.data();
        size_t room = out.size();
        if (iconv(m_cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) ||
            (finish && iconv(m_cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1))) {
            std::fprintf(stderr, "iconv failed on the benchmark input\n");
            std::exit(1);
        }
        return static_cast<size_t>(dst - out.data());
    }

private:
    iconv_t m_cd;
};

std::string IconvString(const char* from, const char* to, std::string_view in) {
    CIconv cd(to, from);
    std::vector<char> out;
    size_t n = cd.Convert(in, out);
    return std::string(out.data(), n);
}

// Text that looks like chat: runs of hiragana with kanji, some katakana and
// ASCII. The first Japanese character has a Shift_JIS lead of 0x82 to 0x9F,
// so the Shift_JIS form is recognised as such and all forms convert alike.
class CChatText {
public:
    explicit CChatText(uint32_t seed) : m_random(seed) {}

    std::string MakeEuc(size_t bytes) {
        std::string euc;
        bool japanese = false;
        while (euc.size() < bytes) {
            int kind = Pick(20);
            if (kind < 9) {
                for (int n = 1 + Pick(5); n > 0; --n) Add(euc, 0x24, 0x21 + Pick(0x53));
            } else if (kind < 13) {
                int rows = japanese ? 0x74 - 0x30 : 0x5E - 0x30;
                for (int n = 1 + Pick(3); n > 0; --n) {
                    int row = 0x30 + Pick(rows);
                    Add(euc, row, 0x21 + Pick(row == 0x4F ? 0x33 : 0x5E));
                }
            } else if (kind < 15) {
                for (int n = 1 + Pick(4); n > 0; --n) Add(euc, 0x25, 0x21 + Pick(0x56));
            } else if (kind < 18) {
                for (int n = 1 + Pick(7); n > 0; --n) euc += static_cast<char>('a' + Pick(26));
                euc += ' ';
            } else {
                euc += "!?., "[Pick(5)];
            }
            japanese = japanese || kind < 15;
        }
        return euc;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }
    static void Add(std::string& euc, int row, int cell) {
        euc += static_cast<char>(row | 0x80);
        euc += static_cast<char>(cell | 0x80);
    }

    std::mt19937 m_random;
};

struct CCase {
    const char* strIconvName;  // the source encoding as iconv knows it
    CValueSet values;
};

// Built once per source encoding; every value is checked to convert to the
// same bytes both ways, so both sides of a pair do the same work.
const CCase& ChatCase(const char* iconvName) {
    static std::map<std::string, CCase> cases;
    auto [it, inserted] = cases.try_emplace(iconvName);
    CCase& c = it->second;
    if (!inserted) return c;
    c.strIconvName = iconvName;
    CChatText gen(12345);
    CIconv toSource(iconvName, "EUC-JP");
    CIconv toCp932("CP932", "EUC-JP");
    std::vector<char> buf;
    for (int i = 0; i < kChatValues; ++i) {
        std::string euc = gen.MakeEuc(36 + i % 9);
        size_t n = toSource.Convert(euc, buf);
        std::string value(buf.data(), n);
        n = toCp932.Convert(euc, buf);
        if (ConvertKanjiCode(value, KANJI_SJIS, NEWLINE_NONE) != std::string_view(buf.data(), n)) {
            std::fprintf(stderr, "%s value %d converts differently\n", iconvName, i);
            std::exit(1);
        }
        c.values.Add(value);
    }
    return c;
}

const std::string& LongEucText() {
    static const std::string text = [] {
        CChatText gen(777);
        std::string euc;
        euc.reserve(kLongTextBytes + 128);
        while (euc.size() < kLongTextBytes) euc += gen.MakeEuc(60) + "\n";
        if (ConvertKanjiCode(euc, KANJI_SJIS, NEWLINE_NONE) !=
            IconvString("EUC-JP", "CP932", euc)) {
            std::fprintf(stderr, "the long text converts differently\n");
            std::exit(1);
        }
        return euc;
    }();
    return text;
}

void BM_ChatOurs(benchmark::State& state, const char* iconvName) {
    const CValueSet& values = ChatCase(iconvName).values;
    for (auto _ : state) {
        for (size_t i = 0; i < values.Count(); ++i) {
            std::string out = ConvertKanjiCode(values.At(i), KANJI_SJIS, NEWLINE_NONE);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(values.strBytes.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.Count()));
}

void BM_ChatIconv(benchmark::State& state, const char* iconvName) {
    const CValueSet& values = ChatCase(iconvName).values;
    CIconv cd("CP932", iconvName);
    std::vector<char> out;
    for (auto _ : state) {
        for (size_t i = 0; i < values.Count(); ++i) {
            size_t n = cd.Convert(values.At(i), out, false);  // resets the state first
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(values.strBytes.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.Count()));
}

void BM_LongOurs(benchmark::State& state) {
    const std::string& text = LongEucText();
    for (auto _ : state) {
        std::string out = ConvertKanjiCode(text, KANJI_SJIS, NEWLINE_NONE);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_LongIconv(benchmark::State& state) {
    const std::string& text = LongEucText();
    CIconv cd("CP932", "EUC-JP");
    std::vector<char> out;
    for (auto _ : state) {
        size_t n = cd.Convert(text, out, false);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK_CAPTURE(BM_ChatOurs, EUC_JP, "EUC-JP")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatIconv, EUC_JP, "EUC-JP")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatOurs, ISO_2022_JP, "ISO-2022-JP")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatIconv, ISO_2022_JP, "ISO-2022-JP")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatOurs, SHIFT_JIS, "SHIFT_JIS")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatIconv, SHIFT_JIS, "SHIFT_JIS")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongIconv)->Unit(benchmark::kMillisecond);

// Collects bytes per second by benchmark name and prints ours / iconv.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark; a single run
        // stands for itself.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.run_name.str();
            if (median || m_medians.count(name) == 0) m_rates[name] = it->second.value;
            if (median) m_medians.insert(name);
        }
    }

    void PrintRatios() const {
        struct {
            const char* label;
            const char* ours;
            const char* iconv;
            double goal;
        } const pairs[] = {
            {"chat values, EUC-JP", "BM_ChatOurs/EUC_JP", "BM_ChatIconv/EUC_JP", 2.0},
            {"chat values, ISO-2022-JP", "BM_ChatOurs/ISO_2022_JP", "BM_ChatIconv/ISO_2022_JP",
             2.0},
            {"chat values, Shift_JIS", "BM_ChatOurs/SHIFT_JIS", "BM_ChatIconv/SHIFT_JIS", 2.0},
            {"16 MiB EUC-JP text", "BM_LongOurs", "BM_LongIconv", 1.0},
        };
        std::printf("\n%-26s %12s %12s %8s %6s\n", "ours / iconv", "ours MB/s", "iconv MB/s",
                    "ratio", "goal");
        for (const auto& p : pairs) {
            auto ours = m_rates.find(p.ours);
            auto iconv = m_rates.find(p.iconv);
            if (ours == m_rates.end() || iconv == m_rates.end()) continue;
            double ratio = ours->second / iconv->second;
            std::printf("%-26s %12.1f %12.1f %7.2fx %5.1fx %s\n", p.label, ours->second / 1e6,
                        iconv->second / 1e6, ratio, p.goal, ratio >= p.goal ? "met" : "MISSED");
        }
    }

private:
    std::map<std::string, double> m_rates;
    std::set<std::string> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
    // The machine is shared and noisy: by default every pair runs five times,
    // interleaved at random, and the ratio is taken between medians. Flags on
    // the command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions, interleave});
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    argc = n;
    argv = args.data();
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
