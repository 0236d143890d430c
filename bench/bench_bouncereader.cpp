// Reading returned mail at the 256 KB body cap on hostile bodies: the time each
// reading takes (the goal: every one under 50 ms), worst first.
//
//   bench_bouncereader [repeats [name]]   (name: only the inputs whose name holds it)
#include "support/mail/hostilemail.h"
#include "mail/incoming/bouncereader.h"
#include "mail/mailidentity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {
// CPU time of this thread, in ms: on a shared machine the wall clock also
// counts the time other programs had the processor.
double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const TMailIdentity identity(QByteArray(32, 's'));
    struct Row
    {
        QString name;
        double ms;
        double cpu;
    };
    QList<Row> rows;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    for (const THostileMail &m : hostileMail()) {
        if (!only.isEmpty() && !m.name.contains(only))
            continue;
        double best = 1e9, bestCpu = 1e9;
        for (int i = 0; i < repeats; ++i) {
            QElapsedTimer clock;
            clock.start();
            const double cpuStart = cpuMs();
            const TReturnReading reading = mail::bouncereader::read(m.raw, true);
            mail::bouncereader::classifyHeader(m.raw.left(64 * 1024));
            identity.findIn(m.raw);
            identity.findIn(reading.decodedParts);
            best = std::min(best, clock.nsecsElapsed() / 1e6);
            bestCpu = std::min(bestCpu, cpuMs() - cpuStart);
        }
        rows.append({m.name, best, bestCpu});
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.cpu > b.cpu; });
    std::printf("%-50s %10s %10s\n", "hostile returned mail (256 KB), best of runs", "cpu ms", "wall ms");
    for (const Row &r : rows)
        std::printf("%-50s %10.2f %10.2f%s\n", qPrintable(r.name), r.cpu, r.ms, r.cpu > 50 ? "  <-- over 50 ms" : "");
    return 0;
}
