// Bytes of a saved-computers file through everything that reads one: the
// archive envelope, the list, both record forms and every field check.
#include "platform/PlatformLog.h"
#include "session/RecordArchive.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The problem lines are part of the code under test, but printing them
    // would drown the fuzzer's own output.
    platform::setLogSink([](int, const QString& line) { (void)line.size(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const session::RecordLoadResult result = session::RecordArchive::decodeFile(bytes);

    // Whatever was read must stand on its own and survive another round.
    if (result.ok()) {
        if (result.records.size() > session::RecordArchive::maxRecords) std::abort();
        for (const session::ConnectionRecord& r : result.records) {
            if (r.name.isEmpty()) std::abort();
            if (r.uid() && r.uid()->size() != session::ConnectionRecord::uidLength) std::abort();
            if (r.mac() && r.mac()->size() != session::ConnectionRecord::macLength) std::abort();
            (void)r.ConnectInfo();
            (void)r.getImageName();
        }
        const session::RecordLoadResult again = session::RecordArchive::decodeList(
            session::RecordArchive::encodeList(result.records));
        if (!again.ok() || again.records.size() != result.records.size()) std::abort();
    }
    return 0;
}
