// Cost of the hot paths of the unit pool and the frame queue: one take and
// return of a unit, and one put and get of a 32-byte frame descriptor.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/frame_queue.h"
#include "base/unit_pool.h"

namespace {

struct Descriptor {
    char bytes[32];
};

void BM_UnitTakeAndReturn(benchmark::State& state)
{
    PPSN_CTX* pool = pps_ctx_fl_init(4, 1616, true);
    for (auto _ : state) {
        void* unit = pps_fl_get_idle(pool);
        benchmark::DoNotOptimize(unit);
        pps_fl_push(pool, unit);
    }
    pps_fl_free(pool);
}
BENCHMARK(BM_UnitTakeAndReturn);

void BM_UsedListAddAndDelete(benchmark::State& state)
{
    PPSN_CTX* pool = pps_ctx_fl_init(4, 1616, true);
    PPSN_CTX* list = pps_ctx_ul_init(pool, true);
    void* unit = pps_fl_get_idle(pool);
    for (auto _ : state) {
        pps_ctx_ul_add(list, unit);
        pps_ctx_ul_del(list, unit);
    }
    pps_ctx_ul_free(list);
    pps_fl_free(pool);
}
BENCHMARK(BM_UsedListAddAndDelete);

void BM_QueuePutGet(benchmark::State& state)
{
    ZQUEUE* queue = zqCreate(10, sizeof(Descriptor), ZQ_GET_WAIT);
    Descriptor in{}, out{};
    for (auto _ : state) {
        zqBufPut(queue, &in);
        zqBufGet(queue, &out);
    }
    benchmark::DoNotOptimize(out);
    zqDelete(queue);
}
BENCHMARK(BM_QueuePutGet);

// One producer thread and one consumer thread through a 30-slot waiting queue.
void BM_QueueHandOff(benchmark::State& state)
{
    constexpr int kBatch = 10000;
    ZQUEUE* queue = zqCreate(30, sizeof(Descriptor), ZQ_PUT_WAIT | ZQ_GET_WAIT);
    for (auto _ : state) {
        std::thread producer([queue] {
            Descriptor in{};
            for (int i = 0; i < kBatch; i++)
                zqBufPut(queue, &in);
        });
        Descriptor out{};
        for (int i = 0; i < kBatch; i++)
            zqBufGet(queue, &out);
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    zqDelete(queue);
}
BENCHMARK(BM_QueueHandOff)->UseRealTime();

} // namespace
