#include "sim/receiver_model.h"

#include <cstring>

static_assert(SIM_FRAME_SIZE == 64, "the receiver moves 64-byte frames");
// Six records of the longest kind, from byte 1, end at byte 60.
static_assert(1 + SIM_MAX_RECORDS_PER_REPLY * 10 <= SIM_FRAME_SIZE,
              "six records always fit a reply");

namespace {

// The built-in sensor nodes. Raw values chosen so that the built-in
// catalogue converts them to room readings:
//   0x1234  rule 1: -273.15 + 0.02 * 14732 = 21.5 degC, with signal byte
//   0x4A10  rule 3: -39.6 + 0.01 * 6110 = 21.5 degC      } one node, one id
//   0x4A11  rule 4: -4 + 0.0405 * 1333 - 2.8e-6 * 1333^2 = 45 %RH }
//   0x6B21  rule 6: 10^(6.56 - 1.0998e-3 * 4000 + ...) = 617 ppm CO2, signal
const SimChannel kTemperature[] = {{0x1234, 14732, 10, 10}};
const SimChannel kTempHumidity[] = {{0x4A10, 6110, 20, 9},
                                                 {0x4A11, 1333, 25, 9}};
const SimChannel kCo2[] = {{0x6B21, 4000, 50, 10}};

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool simPutRecord(uint8_t* reply, size_t pos, const SimRecord& record, uint32_t stamp)
{
    size_t length = record.length;
    if (length < 8 || length > 10 || pos < 1 || pos + length > SIM_FRAME_SIZE)
        return false;
    uint8_t* p = reply + pos;
    p[0] = record.length;
    p[1] = static_cast<uint8_t>(record.sensorCode & 0xFF);
    p[2] = static_cast<uint8_t>(record.sensorCode >> 8);
    p[3] = static_cast<uint8_t>(record.rawValue >> 8);
    p[4] = static_cast<uint8_t>(record.rawValue & 0xFF);
    // A length-8 record carries three stamp bytes; the reader takes the
    // fourth from whatever follows it.
    size_t stampBytes = length == 8 ? 3 : 4;
    for (size_t i = 0; i < stampBytes; i++)
        p[5 + i] = static_cast<uint8_t>(stamp >> (8 * i));
    if (length == 10)
        p[9] = record.signal;
    return true;
}

CReceiverModel::CReceiverModel(const SimModelConfig& modelConfig, time_t hostNow)
    : config(modelConfig),
      clockOffset(modelConfig.driftSeconds),
      clockSetAt(hostNow),
      prngState(0x9E3779B97F4A7C15ull),
      randomState(modelConfig.randomSeed)
{
    if (config.periodSeconds < 1)
        config.periodSeconds = 1;
    // Staggered so that the nodes do not all report in the same second.
    nodes[0] = {kTemperature, 1, hostNow + 1};
    nodes[1] = {kTempHumidity, 2, hostNow + 2};
    nodes[2] = {kCo2, 1, hostNow + 3};
}

uint64_t CReceiverModel::NextPrng(uint64_t& state)
{
    // splitmix64: small, seedable, the same sequence on every platform.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t CReceiverModel::DeviceTime(time_t hostNow) const
{
    // A slow crystal falls behind in proportion to the time it has run alone.
    int64_t lost = (static_cast<int64_t>(hostNow) - clockSetAt) * config.slowPpm / 1000000;
    int64_t t = static_cast<int64_t>(hostNow) - SIM_DEVICE_EPOCH + clockOffset - lost;
    return static_cast<uint32_t>(t);
}

SimRecord CReceiverModel::ChannelReading(const SimChannel& channel, uint32_t stamp)
{
    SimRecord record;
    record.length = channel.nLength;
    record.sensorCode = channel.wCode;
    uint64_t span = 2u * channel.wSpread + 1u;
    record.rawValue = static_cast<uint16_t>(channel.wBaseRaw - channel.wSpread +
                                            NextPrng(prngState) % span);
    record.signal = static_cast<uint8_t>(60 + NextPrng(prngState) % 40);
    record.time = stamp;
    return record;
}

void CReceiverModel::DropOldestNodeReading()
{
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->bFromNode) {
            queue.erase(it);
            nodeBacklog--;
            return;
        }
    }
}

void CReceiverModel::ProduceNode(Node& node, time_t at)
{
    uint32_t stamp = DeviceTime(at);
    for (int i = 0; i < node.nChannels; i++) {
        if (nodeBacklog >= SIM_MAX_NODE_BACKLOG)
            DropOldestNodeReading();
        Item item{};
        item.record = ChannelReading(node.channels[i], stamp);
        item.bFromNode = true;
        queue.push_back(item);
        nodeBacklog++;
    }
}

void CReceiverModel::ProduceDue(time_t hostNow)
{
    if (!config.nodes)
        return;
    time_t period = config.periodSeconds;
    // After a long silence (a suspended host) skip ahead instead of
    // producing a reading for every period missed.
    for (Node& node : nodes)
        if (hostNow - node.nextDue > period * SIM_MAX_NODE_BACKLOG)
            node.nextDue = hostNow - (hostNow - node.nextDue) % period;
    // Readings queue in the order they were taken, across the nodes.
    for (;;) {
        Node* next = nullptr;
        for (Node& node : nodes)
            if (node.nextDue <= hostNow && (!next || node.nextDue < next->nextDue))
                next = &node;
        if (!next)
            return;
        ProduceNode(*next, next->nextDue);
        next->nextDue += period;
    }
}

void CReceiverModel::QueueFrame(const uint8_t* frame)
{
    Item item{};
    item.bFrame = true;
    memcpy(item.frame, frame, SIM_FRAME_SIZE);
    queue.push_back(item);
}

void CReceiverModel::QueueRecord(const SimRecord& record)
{
    Item item{};
    item.record = record;
    queue.push_back(item);
}

size_t CReceiverModel::PlaceRecords(time_t hostNow)
{
    size_t pos = 1;
    size_t placed = 0;
    while (placed < SIM_MAX_RECORDS_PER_REPLY && !queue.empty() && !queue.front().bFrame) {
        const Item& item = queue.front();
        const SimRecord& record = item.record;
        uint32_t stamp = record.relative
            ? static_cast<uint32_t>(DeviceTime(hostNow) + static_cast<uint32_t>(record.time))
            : static_cast<uint32_t>(record.time);
        if (!simPutRecord(reply, pos, record, stamp))
            break;
        pos += record.length;
        placed++;
        if (item.bFromNode)
            nodeBacklog--;
        queue.pop_front();
    }
    return placed;
}

void CReceiverModel::BuildReadReply(time_t hostNow)
{
    if (!queue.empty() && queue.front().bFrame) {
        memcpy(reply, queue.front().frame, SIM_FRAME_SIZE);
        queue.pop_front();
        return;
    }
    if (PlaceRecords(hostNow) == 0 && config.storm) {
        SimRecord record = ChannelReading(kTemperature[0], DeviceTime(hostNow));
        (void)simPutRecord(reply, 1, record, static_cast<uint32_t>(record.time));
    }
}

void CReceiverModel::BuildRandomReply()
{
    for (size_t i = 0; i < SIM_FRAME_SIZE; i += 8) {
        uint64_t r = NextPrng(randomState);
        for (size_t j = 0; j < 8; j++)
            reply[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
}

// A record as a sensor could send it, every field random: length 8 to 10,
// a code mostly of a family the built-in catalogue knows, any raw value
// and signal byte, and a stamp mostly near the device clock (recent, old,
// ahead and far ahead), sometimes any 32-bit time at all.
SimRecord CReceiverModel::RandomRecord(time_t hostNow, uint32_t* stamp)
{
    static const uint16_t kFamilies[] = {0x1000, 0x2000, 0x4000, 0x6000};
    uint64_t r = NextPrng(randomState);
    SimRecord record;
    record.length = static_cast<uint8_t>(8 + r % 3);
    uint16_t low = static_cast<uint16_t>(r >> 8);
    record.sensorCode = (r >> 24) % 8 == 0
        ? low
        : static_cast<uint16_t>(kFamilies[(r >> 27) % 4] | (low & 0x0FFF));
    record.rawValue = static_cast<uint16_t>(r >> 32);
    record.signal = static_cast<uint8_t>(r >> 48);
    uint64_t t = NextPrng(randomState);
    int64_t offset;
    switch (t % 8) {
    case 0:
        *stamp = static_cast<uint32_t>(t >> 32);  // any time at all
        return record;
    case 1:
        offset = 5 + static_cast<int64_t>((t >> 8) % 86);  // ahead: 5 to 90 s
        break;
    default:
        offset = -45 + static_cast<int64_t>((t >> 8) % 54);  // 45 s old to 8 s ahead
        break;
    }
    *stamp = static_cast<uint32_t>(DeviceTime(hostNow) + static_cast<uint32_t>(offset));
    return record;
}

// Status 0 and records the host reads. Half the replies are empty, so that
// a polling pass, which reads on while records come, comes to its end; the
// bytes after the last record are zero or random.
void CReceiverModel::BuildRandomRecordsReply(time_t hostNow)
{
    uint64_t shape = NextPrng(randomState);
    size_t count = shape % 2 == 0 ? 0 : 1 + (shape >> 1) % SIM_MAX_RECORDS_PER_REPLY;
    size_t pos = 1;
    for (size_t i = 0; i < count; i++) {
        uint32_t stamp = 0;
        SimRecord record = RandomRecord(hostNow, &stamp);
        if (!simPutRecord(reply, pos, record, stamp))
            break;
        pos += record.length;
    }
    if (count > 0 && (shape >> 8) % 2 == 0) {
        for (; pos < SIM_FRAME_SIZE; pos++)
            reply[pos] = static_cast<uint8_t>(NextPrng(randomState));
    }
}

void CReceiverModel::Command(const uint8_t* frame, time_t hostNow)
{
    // Readings due so far are stamped before a new clock takes effect.
    ProduceDue(hostNow);
    memset(reply, 0, sizeof reply);
    bReplyWaiting = true;
    if (frame[0] == SIM_CMD_SET_CLOCK) {
        int64_t hostDeviceTime = static_cast<int64_t>(hostNow) - SIM_DEVICE_EPOCH;
        clockOffset = static_cast<int64_t>(readLe32(frame + 1)) - hostDeviceTime;
        clockSetAt = hostNow;
    }
    // A read that carries a time is the second half of a clock setting: the
    // receiver confirms the clock with an empty reply and keeps its records
    // for the next plain read, since the host does not decode this reply.
    if (config.randomReplies)
        BuildRandomReply();
    else if (frame[0] == SIM_CMD_READ) {
        if (readLe32(frame + 1) == 0 && config.randomRecords)
            BuildRandomRecordsReply(hostNow);
        else if (readLe32(frame + 1) == 0)
            BuildReadReply(hostNow);
    } else if (frame[0] != SIM_CMD_SET_CLOCK)
        reply[0] = SIM_STATUS_UNKNOWN_COMMAND;
}

bool CReceiverModel::TakeReply(uint8_t* out)
{
    if (!bReplyWaiting)
        return false;
    memcpy(out, reply, SIM_FRAME_SIZE);
    bReplyWaiting = false;
    return true;
}
