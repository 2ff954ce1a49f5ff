/*
 * Checks how pump_events carries events to subscriptions, using a bus region in ordinary memory.
 * Events come from two sources, the state's own local list and a ring shared with other
 * participants; local ones are delivered first, then the ring's in sequence order. Events named
 * "quarn.speech" also feed the speech board. The tests write into the ring themselves, pump at
 * chosen times, and compare what the recording handlers saw and what was logged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarn-rt/bus.h"
#include "quarn/bus_values.h"
#include "quarn/events.h"
#include "quarn/state.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

// Counts log lines that contain the text, not occurrences, so a line with it twice counts once.
size_t logged(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : test_host::debug_lines()) n += l.find(part) != std::string::npos;
    return n;
}

struct Seen {
    std::string sub, name, sender;
    std::vector<int64_t> ints;
};

// A state attached to a bus region in test memory (slot 1: "peer" holds slot 0), with
// subscriptions that record what they see.
struct Pump {
    std::unique_ptr<quarn_rt::BusRegion> mem{new quarn_rt::BusRegion()};
    FrameworkState* s = create<FrameworkState>();
    std::vector<Seen> seen;

    // The order matters: the region is initialised before anyone joins, and "peer" joins first,
    // which gives it slot 0. The second result is kept in the state, because that is where the
    // pump finds its bus.
    Pump() {
        test_host::install();
        std::memset(mem.get(), 0, sizeof(quarn_rt::BusRegion));
        quarn_rt::bus_region_init(mem.get());
        quarn_rt::bus_join(mem.get(), "peer", "1", 0, {}, 1000);
        s->cell.rt.bus = quarn_rt::bus_join(mem.get(), "quarn-brennik", "0.1.1", 0, {}, 1000);
    }
    // The state goes first; the region is a member and is freed after this body, so it outlives
    // the state attached to it.
    ~Pump() { destroy(s); }

    void subscribe(const char* name, bool fails = false) {
        // The handler keeps its own copy of the subscribed name, so a record tells which
        // subscription ran. For "*" that differs from the name of the event.
        std::string tag = name;
        Subscription sub;
        sub.name = String(name);
        sub.handler = EventHandler::of([this, tag, fails](const HandlerCtx& ctx, const BusEvent& e) -> Res<> {
            EXPECT_EQ(*ctx.borrow, 0) << "the borrow is free while a subscription runs";
            Seen x{tag, std::string(e.name.data(), e.name.len()), std::string(e.sender.data(), e.sender.len()), {}};
            for (const Value& v : e.values) x.ints.push_back(v.as_int());
            seen.push_back(x);
            if (fails) return fail(Error::failed("no thanks"));
            return Res<>();
        });
        s->subscriptions.push(move(sub));
    }

    // Another participant's event: ring slot, sequence and sender as a writer on the bus leaves them.
    void send(uint16_t sender, const char* name, const std::vector<uint8_t>& payload) {
        quarn_rt::BusRegion* r = mem.get();
        uint64_t seq = r->next_event_seq;
        quarn_rt::BusEventSlot& e = r->ring[seq % quarn_rt::BUS_RING];
        e.seq = seq;
        // Sender numbers are one above the slot: 1 reads back as "peer", which holds slot 0.
        e.sender = sender;
        e.payload_len = uint16_t(payload.size());
        quarn_rt::write_fixed_field(e.name, sizeof e.name, name);
        std::memcpy(e.payload, payload.data(), payload.size());
        // Moving the counter on publishes the event: the next pump reads up to it.
        r->next_event_seq = seq + 1;
    }
    static std::vector<uint8_t> ints(std::initializer_list<int64_t> l) {
        Vec<Value> v;
        for (int64_t x : l) v.push(Value::of_int(x));
        Vec<u8> b = quarn::bus_encode(v);
        return std::vector<uint8_t>(b.begin(), b.end());
    }
};

}  // namespace

TEST(EventPump, LocalThenBusEventsReachSubscriptionsByNameAndStar) {
    Pump p;
    p.subscribe("peer.ping");
    // This one fails on purpose and stands before "quarn.speech", so that one still running shows
    // that a failure does not stop later subscriptions.
    p.subscribe("*", true);
    p.subscribe("quarn.speech");
    Vec<Value> mine;
    mine.push(Value::of_int(7));
    queue_local_event(handler_ctx(*p.s, 1000), "mine", mine);
    p.send(1, "peer.ping", Pump::ints({1, 2}));
    p.send(1, "peer.ping", {6});         // tag 6: not a value list, dropped without a line
    p.send(99, "quarn.speech", Pump::ints({3}));  // an unknown sender reads as empty
    pump_events(*p.s, 1016);
    // Within one event, handlers run in the order they subscribed, whether they matched by name or
    // by "*".
    struct Want {
        const char* sub;
        const char* name;
        const char* sender;
        std::vector<int64_t> ints;
    } want[] = {
        {"*", "mine", "", {7}},
        {"peer.ping", "peer.ping", "peer", {1, 2}},
        {"*", "peer.ping", "peer", {1, 2}},
        {"*", "quarn.speech", "", {3}},
        {"quarn.speech", "quarn.speech", "", {3}},
    };
    ASSERT_EQ(p.seen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(p.seen[i].sub, want[i].sub) << i;
        EXPECT_EQ(p.seen[i].name, want[i].name) << i;
        EXPECT_EQ(p.seen[i].sender, want[i].sender) << i;
        EXPECT_EQ(p.seen[i].ints, want[i].ints) << i;
    }
    EXPECT_EQ(logged("event `peer.ping` handler failed: failed: no thanks"), 1u);
    EXPECT_EQ(logged("event `mine` handler failed"), 1u);
    EXPECT_EQ(logged("handler failed"), 3u) << "every failure of the * subscription, nothing for the dropped event";
    p.seen.clear();
    pump_events(*p.s, 1032);
    EXPECT_TRUE(p.seen.empty()) << "each event once";
    EXPECT_TRUE(p.s->cell.rt.local_events.is_empty());
}

TEST(EventPump, OnlyTheNewest256AreDeliveredAndABurstOfLossIsLoggedOnce) {
    Pump p;
    p.subscribe("*");
    const std::string line = "events: 44 event(s) from other mods were overwritten before this mod read them";
    // 300 events before one pump leave the newest 256. The first 300 - 256 = 44 are lost, so the
    // oldest one delivered carries the number 44.
    for (int i = 0; i < 300; i++) p.send(1, "n", Pump::ints({i}));
    pump_events(*p.s, 1016);
    ASSERT_EQ(p.seen.size(), 256u);
    EXPECT_EQ(p.seen.front().ints, std::vector<int64_t>{44});
    EXPECT_EQ(p.seen.back().ints, std::vector<int64_t>{299});
    EXPECT_EQ(logged(line), 1u);
    for (int i = 0; i < 300; i++) p.send(1, "n", Pump::ints({i}));
    pump_events(*p.s, 1032);
    EXPECT_EQ(logged(line), 1u) << "a peer still flooding: the same burst";
    // Nothing new was sent, so this pump loses nothing. That ends the burst and allows the next
    // loss to be logged.
    pump_events(*p.s, 1048);
    for (int i = 0; i < 300; i++) p.send(1, "n", Pump::ints({i}));
    pump_events(*p.s, 1064);
    EXPECT_EQ(logged(line), 2u) << "a pump without loss ends the burst";

    // Not attached: nothing is read from the bus, local events still flow.
    p.s->cell.rt.bus.attached = false;
    p.seen.clear();
    p.send(1, "n", Pump::ints({1}));
    queue_local_event(handler_ctx(*p.s, 1080), "local", Vec<Value>());
    pump_events(*p.s, 1080);
    ASSERT_EQ(p.seen.size(), 1u);
    EXPECT_EQ(p.seen[0].name, "local");
}

TEST(EventPump, SpeechEventsReachTheBoardWithoutSubscriptions) {
    Pump p;
    Vec<Value> v;
    v.push(Value::of_int(1));
    v.push(Value::of_str("say"));
    v.push(Value::of_int(0x1000));
    v.push(Value::of_int(7));
    v.push(Value::of_str("hello"));
    v.push(Value::of_float(0));
    v.push(Value::of_str("Bob"));
    v.push(Value::of_int(0xFFFFFF));
    v.push(Value::of_int(0));
    v.push(Value::of_int(1));
    v.push(Value::of_float(1));
    Vec<u8> b = quarn::bus_encode(v);
    p.send(1, "quarn.speech", std::vector<uint8_t>(b.begin(), b.end()));
    // No subscription exists here, so the pump itself passes the event to the board.
    pump_events(*p.s, 5000);
    ASSERT_EQ(p.s->speech_board.speakers.len(), 1u);
    const Speaker& sp = p.s->speech_board.speakers[0];
    ASSERT_TRUE(sp.active);
    // The sender comes from the bus slot, not from the event's values, which contain "Bob".
    EXPECT_EQ(std::string(sp.active->line.sender.data(), sp.active->line.sender.len()), "peer");
    EXPECT_EQ(sp.active->start_ms, 5000u);

    p.s->speech.enabled = 0;
    p.send(1, "quarn.speech", std::vector<uint8_t>(b.begin(), b.end()));
    pump_events(*p.s, 6000);
    // The first speech is still on the board. Had the second been accepted, its start would be
    // 6000.
    EXPECT_EQ(p.s->speech_board.speakers[0].active->start_ms, 5000u) << "ignored while speech is off";
}
