// Costs of the per-packet room questions (receivers, relay users) and of
// turning a callback record into its notification dictionary.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/RouteTable.h"

namespace {

// Gives site i the user 1000 + i and passes true to SetRecvVideo for even i only: with 5 sites,
// users 1000, 1002 and 1004 get true, 1001 and 1003 false.
void FillRoom(CRoomStatus& room, size_t sites)
{
    room.InitTables(sites);
    for (size_t i = 0; i < sites; ++i) {
        room.SetSiteUser(static_cast<uint32_t>(1000 + i), static_cast<int>(i));
        room.SetRecvVideo(static_cast<uint32_t>(1000 + i), 1000, (i % 2) == 0);
    }
}

void BM_RoomVideoReceivers(benchmark::State& state)
{
    CRoomStatus room;
    FillRoom(room, static_cast<size_t>(state.range(0)));
    uint32_t users[255];
    for (auto _ : state) {
        // Passed by pointer, so it is set back to the full size of users on each pass.
        size_t count = 255;
        benchmark::DoNotOptimize(room.GetVideoReceivers(1000, users, &count));
    }
}
BENCHMARK(BM_RoomVideoReceivers)->Arg(5)->Arg(255);

void BM_RelayUsers(benchmark::State& state)
{
    CRoomStatus room;
    FillRoom(room, static_cast<size_t>(state.range(0)));
    CRouteTableClient table;
    // The table gets a pointer to room, which is declared first and so is destroyed after it.
    table.SetRoomStatus(&room);
    std::vector<uint8_t> record;
    // Adds three bytes per even hop: 5 sites give hops 2 and 4, six bytes. At 255 the uint8_t hop
    // wraps from 254 to 0 and stays below the bound, so only the size check ends the loop.
    for (uint8_t hop = 2; record.size() + 3 <= ROUTE_SEARCH_BYTES && hop < state.range(0); hop += 2)
        record.insert(record.end(), {0, hop, ROUTE_SEPARATOR});
    table.SetRoute(1000, ROUTE_KIND_RELAY, record.data(), record.size());
    uint32_t users[200];
    for (auto _ : state) {
        size_t count = 200;
        benchmark::DoNotOptimize(table.GetRelayUsers(1000, 1000, 1000, ROUTE_STREAM_VIDEO, users, &count));
    }
}
BENCHMARK(BM_RelayUsers)->Arg(5)->Arg(255);

void BM_VideoFrameDictionary(benchmark::State& state)
{
    CALLBACK_MSG_ITEM item;
    item.dwKind = CALLBACK_KIND_VIDEODATA;
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x42);
    item.lpData = frame.data();
    item.dwDataLen = static_cast<uint32_t>(frame.size());
    item.bHasFormat = true;
    for (auto _ : state) benchmark::DoNotOptimize(BuildCallbackUserInfo(item));
    // item is declared before frame and outlives it, so the pointer is cleared before the vector
    // frees its bytes.
    item.lpData = nullptr;  // the frame belongs to the vector
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 115200 bytes, one and a half per pixel at 320 by 240.
BENCHMARK(BM_VideoFrameDictionary)->Arg(320 * 240 * 3 / 2);

}  // namespace
