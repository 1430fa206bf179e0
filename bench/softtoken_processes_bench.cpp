// Key pairs and signatures per second through the software token when 1, 4
// or 16 processes share one store, as browser processes and the driver do.
// Each process loads the module itself and works through its function list,
// so the cost of the lock between processes and of reading the store afresh
// before each operation shows. The work of one run is fixed (64 token key
// pairs, or 256 signatures with one stored key) and split among the
// processes, so every run ends with a store of the same size; the clock runs
// from the moment all processes are ready (loaded, initialised, logged in)
// until the last one is done.
#include "softtoken.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const int keyPairsPerRun = 64;
const int signaturesPerRun = 256;

enum class Operation { generateKeyPair, sign };

// A pipe whose ends close with it.
class Pipe {
public:
    Pipe()
    {
        if (::pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }

private:
    void closeEnd(int i)
    {
        if (fds_[i] >= 0)
            ::close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2];
};

bool readAll(int fd, void* buffer, size_t size)
{
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

CK_OBJECT_HANDLE findSharedKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    qxtest::Attributes templ = qxtest::Attributes::container("shared", CKO_PRIVATE_KEY);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(session, templ.data(), templ.size()) != CKR_OK)
        return CK_INVALID_HANDLE;
    if (p11->C_FindObjects(session, &key, 1, &n) != CKR_OK || n != 1)
        key = CK_INVALID_HANDLE;
    p11->C_FindObjectsFinal(session);
    return key;
}

// One process's share of a run: load, log in, say ready, wait for the start,
// do the operations and report how many succeeded. Never returns.
[[noreturn]] void work(const std::string& modulePath, Operation operation, int worker, int count, int ready, int go,
    int result)
{
    std::uint64_t succeeded = 0;
    try {
        qxtest::SoftToken token(modulePath);
        CK_FUNCTION_LIST* p11 = token.functions();
        std::string pin = QXST_DEFAULT_USER_PIN;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (p11->C_Initialize(nullptr) != CKR_OK
            || p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK
            || p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) != CKR_OK)
            ::_exit(1);
        const CK_OBJECT_HANDLE key = operation == Operation::sign ? findSharedKey(p11, session) : CK_INVALID_HANDLE;
        char byte = 1;
        if (::write(ready, &byte, 1) != 1 || ::read(go, &byte, 1) != 0) // the start is the end of the go pipe
            ::_exit(1);
        for (int i = 0; i < count; ++i) {
            CK_RV rv = CKR_OK;
            if (operation == Operation::generateKeyPair) {
                const std::string name = "p" + std::to_string(worker) + "-" + std::to_string(i);
                qxtest::Attributes publicTemplate = qxtest::Attributes::container(name, CKO_PUBLIC_KEY);
                qxtest::Attributes privateTemplate = qxtest::Attributes::container(name, CKO_PRIVATE_KEY);
                for (qxtest::Attributes* t : {&publicTemplate, &privateTemplate})
                    t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410)
                        .add(CKA_GOSTR3410_PARAMS, qxtest::gostParamSetDer(qxtest::gostCryptoProA));
                CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
                CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
                rv = p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                    privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey);
            } else {
                CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
                unsigned char hash[32] = {0x5a}, signature[64];
                CK_ULONG length = sizeof signature;
                rv = p11->C_SignInit(session, &mechanism, key);
                if (rv == CKR_OK)
                    rv = p11->C_Sign(session, hash, sizeof hash, signature, &length);
            }
            succeeded += rv == CKR_OK ? 1 : 0;
        }
        p11->C_Finalize(nullptr);
    } catch (...) {
    }
    ::_exit(::write(result, &succeeded, sizeof succeeded) == sizeof succeeded ? 0 : 1);
}

// Runs one split of the work over the processes; the seconds from the start
// until all are done, or a negative number when anything failed.
double run(const std::string& modulePath, Operation operation, int processes, int total)
{
    Pipe ready, go, result;
    if (!ready.ok() || !go.ok() || !result.ok())
        return -1;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const int count = total / processes + (i < total % processes ? 1 : 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready.readEnd());
            ::close(go.writeEnd());
            ::close(result.readEnd());
            work(modulePath, operation, i, count, ready.writeEnd(), go.readEnd(), result.writeEnd());
        }
        if (pid < 0)
            break;
        children.push_back(pid);
    }
    ready.closeWrite();
    go.closeRead();
    result.closeWrite();
    bool ok = children.size() == static_cast<size_t>(processes);
    for (size_t i = 0; ok && i < children.size(); ++i) {
        char byte = 0;
        ok = readAll(ready.readEnd(), &byte, 1);
    }
    const auto start = std::chrono::steady_clock::now();
    go.closeWrite();
    std::uint64_t succeeded = 0;
    for (size_t i = 0; ok && i < children.size(); ++i) {
        std::uint64_t n = 0;
        ok = readAll(result.readEnd(), &n, sizeof n);
        succeeded += n;
    }
    const auto end = std::chrono::steady_clock::now();
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok || succeeded != static_cast<std::uint64_t>(total))
        return -1;
    return std::chrono::duration<double>(end - start).count();
}

void processesBenchmark(benchmark::State& state, Operation operation)
{
    const int processes = static_cast<int>(state.range(0));
    const int total = operation == Operation::sign ? signaturesPerRun : keyPairsPerRun;
    qxtest::SoftTokenDir dir;
    dir.token().recordCalls(false);
    for (auto _ : state) {
        // Each run starts from the same store: the token reset, and the key
        // that the signatures use.
        dir.token().reset(1);
        if (operation == Operation::sign)
            dir.token().addContainer(1, "shared");
        const double seconds = run(dir.modulePath(), operation, processes, total);
        if (seconds < 0) {
            state.SkipWithError("a process failed an operation");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * total);
    state.counters["processes"] = processes;
}

void BM_StoreGenerateKeyPair(benchmark::State& state)
{
    processesBenchmark(state, Operation::generateKeyPair);
}
BENCHMARK(BM_StoreGenerateKeyPair)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StoreSign(benchmark::State& state)
{
    processesBenchmark(state, Operation::sign);
}
BENCHMARK(BM_StoreSign)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Keeps each run's operations per second for the closing lines.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                auto items = run.counters.find("items_per_second");
                if (items != run.counters.end())
                    perSecond[run.run_name.function_name][run.run_name.args] = items->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }

    std::string line(const std::string& name)
    {
        std::string text;
        for (const char* processes : {"1", "4", "16"}) {
            char figure[64];
            std::snprintf(figure, sizeof figure, "%s%s: %.0f", text.empty() ? "" : ", ", processes,
                perSecond[name][processes]);
            text += figure;
        }
        return text;
    }

    std::map<std::string, std::map<std::string, double>> perSecond;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOne store, operations per second by number of processes\n");
    std::printf("  generate-key-pair (token objects): %s\n", reporter.line("BM_StoreGenerateKeyPair").c_str());
    std::printf("  sign (CKM_GOSTR3410):              %s\n", reporter.line("BM_StoreSign").c_str());
    benchmark::Shutdown();
    return 0;
}
