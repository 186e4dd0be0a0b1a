#pragma once
// The emulated receiver: frames in, frames out. Plain C++ with no USB or
// umockdev in it, so that it can be driven directly by unit tests; the
// simulator feeds it the OUT frames the gateway writes and serves its
// replies to the IN transfers that follow.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>

enum : int {
    SIM_FRAME_SIZE = 64,
    SIM_MAX_RECORDS_PER_REPLY = 6,
    // Node readings kept while nobody reads them; older ones are dropped.
    SIM_MAX_NODE_BACKLOG = 4096,
};

enum : uint8_t {
    SIM_CMD_READ = 3,
    SIM_CMD_SET_CLOCK = 4,
    SIM_STATUS_OK = 0,
    SIM_STATUS_UNKNOWN_COMMAND = 1,  // any non-zero status means "nothing to decode"
};

// Host time of the device epoch, 2000-01-01 00:00:00 UTC.
constexpr time_t SIM_DEVICE_EPOCH = 946684800;

// One measurement record as the receiver sends it.
struct SimRecord {
    uint8_t length = 9;       // 8, 9 or 10
    uint16_t sensorCode = 0;
    uint16_t rawValue = 0;
    uint8_t signal = 0;       // sent for length 10 only
    // false: `time` is the device time of the stamp. true: `time` is an
    // offset added to the device clock at the moment the record is served.
    bool relative = false;
    int64_t time = 0;
};

// One reading a sensor node produces.
struct SimChannel {
    uint16_t wCode;
    uint16_t wBaseRaw;
    uint16_t wSpread;  // raw readings wander within base +- spread
    uint8_t nLength;
};

struct SimModelConfig {
    bool nodes = true;          // built-in sensor nodes produce readings
    int periodSeconds = 5;      // each node produces one reading per period
    int64_t driftSeconds = 0;   // device clock minus host clock at power-on
    int64_t slowPpm = 0;        // millionths of a second the device clock loses each
                                // second since power-on or its last setting (< 0: gains)
    bool storm = false;         // every read carries at least one record
    bool randomReplies = false; // every reply is 64 seeded random bytes
    bool randomRecords = false; // every plain read: seeded random records the host decodes
    uint64_t randomSeed = 0;
};

class CReceiverModel {
public:
    CReceiverModel(const SimModelConfig& config, time_t hostNow);

    // Takes one 64-byte command frame written at host time hostNow. The
    // reply for the following IN transfer is then waiting (TakeReply).
    void Command(const uint8_t* frame, time_t hostNow);
    // Copies the waiting reply into the 64 bytes at reply and clears it;
    // false (reply untouched) when no command is waiting for its answer.
    bool TakeReply(uint8_t* reply);
    bool HasReply() const { return bReplyWaiting; }

    // Content served by later read commands, in queue order: a whole frame
    // is served verbatim as one reply, records up to six per reply.
    void QueueFrame(const uint8_t* frame);
    void QueueRecord(const SimRecord& record);

    // Device clock: seconds since the device epoch, wrapping at 32 bits.
    uint32_t DeviceTime(time_t hostNow) const;
    size_t PendingItems() const { return queue.size(); }

private:
    struct Item {
        bool bFrame;
        uint8_t frame[SIM_FRAME_SIZE];
        SimRecord record;
        bool bFromNode;
    };
    struct Node {
        const SimChannel* channels;
        int nChannels;
        time_t nextDue;  // host time of the next reading
    };

    SimModelConfig config;
    int64_t clockOffset;  // device time minus (host time - epoch), when last set
    time_t clockSetAt;    // host time of power-on or the last setting
    std::deque<Item> queue;
    size_t nodeBacklog = 0;
    Node nodes[3];
    uint64_t prngState;
    uint64_t randomState;
    uint8_t reply[SIM_FRAME_SIZE] = {};
    bool bReplyWaiting = false;

    void ProduceDue(time_t hostNow);
    void ProduceNode(Node& node, time_t at);
    SimRecord ChannelReading(const SimChannel& channel, uint32_t stamp);
    void DropOldestNodeReading();
    void BuildReadReply(time_t hostNow);
    void BuildRandomReply();
    void BuildRandomRecordsReply(time_t hostNow);
    SimRecord RandomRecord(time_t hostNow, uint32_t* stamp);
    size_t PlaceRecords(time_t hostNow);
    uint64_t NextPrng(uint64_t& state);
};

// Writes one record at reply[pos], as the gateway reads it:
//   +0 length   +1..2 sensorCode LE   +3..4 rawValue BE
//   +5..8 timestamp LE (a length-8 record holds only +5..7)   +9 signal (10)
// Returns false, writing nothing, when it would reach past byte 63.
bool simPutRecord(uint8_t* reply, size_t pos, const SimRecord& record, uint32_t stamp);
