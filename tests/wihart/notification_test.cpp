/*
 * Feeds XML text to NotificationStreamFeed and checks what reaches a recording sink: items,
 * element marks, reports and the drop counters of the stream. A NotificationStream carries
 * unfinished text and counters from one feed to the next, so tests that try many inputs reset it
 * or use a local one per input. Helper functions build well-formed elements, which leaves a test
 * to state only the part it varies. The last two tests use no stream and check the MAC format and
 * the ring that queues items.
 */
#include "wihart/notification.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kMac = "00-1B-1E-F9-00-00-00-02";

// Everything the codec hands out, as text lines, per kind and in one list.
class RecordingSink : public NotificationSink {
public:
    // Renders the item as one line, so a single string comparison covers all its fields. Only the
    // first item.length response bytes are printed; an event without a response ends in "r=".
    void OnNotificationItem(const NotificationItem& item) override
    {
        std::string line = "item kind=" + std::to_string(item.kind) + " mac=" + item.macAddress +
                           " cb=" + std::to_string(item.callbackId) + " mote=" + std::to_string(item.moteId) + " r=";
        // Room for two hex digits and the terminating zero snprintf writes.
        char hex[3];
        for (uint32_t i = 0; i < item.length; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", item.response[i]);
            line += hex;
        }
        // The shared list keeps the order across kinds; the per-kind lists below leave it out, for
        // tests where that order may differ.
        all.push_back(line);
        (item.kind == NOTIFICATION_DATA ? data : events).push_back(line);
        items.push_back(item);
    }
    // Called once per element, not per item: a data element with two command blocks gives two
    // items and one mark.
    void OnDataElement() override
    {
        ++dataElements;
        all.push_back("data-element");
    }
    void OnEventElement() override
    {
        ++eventElements;
        all.push_back("event-element");
    }
    // The text is copied by length, with no terminating zero assumed.
    void OnHealthReport(const char* element, size_t length) override
    {
        reports.emplace_back(element, length);
        all.push_back("report");
    }
    // Counted only, so a MIC failure does not show in the order list.
    void OnMicFailure() override { ++micFailures; }

    std::vector<std::string> all, data, events, reports;
    std::vector<NotificationItem> items;
    int dataElements = 0, eventElements = 0, micFailures = 0;
};

// An empty callback argument gives an element without callbackId, not one with an empty value.
std::string Data(const std::string& payload, const std::string& callback = "<callbackId>7</callbackId>\n",
                 const std::string& mac = kMac)
{
    return "<data>\n<moteId>2</moteId>\n<macAddr>" + mac + "</macAddr>\n" + callback + "<payload>" + payload +
           "</payload>\n</data>\n";
}

// The ids 9 and 3 differ from the 7 and 2 in Data, so a value taken from the wrong element shows
// up. moteId has to stand before macAddr to be read.
std::string Event(const std::string& name, const std::string& mac = kMac)
{
    return "<event>\n<" + name + ">\n<callbackId>9</callbackId>\n<moteId>3</moteId>\n<macAddr>" + mac +
           "</macAddr>\n</" + name + ">\n</event>\n";
}

std::string Report()
{
    return std::string("<stdMoteReport>\n<macAddr>") + kMac + "</macAddr>\n<time>12</time>\n<payload>030b0a</payload>\n"
           "</stdMoteReport>\n";
}

// Status 0x40 0x00, command 3 (2 bytes: code 0, data 0x11) and command 48
// (1 byte: code 0).
constexpr const char* kTwoBlocks = "4000" "000302" "0011" "003001" "00";

class NotificationTest : public ::testing::Test {
protected:
    // stream_ has no initializer of its own, so it is set to an empty value before the first feed.
    void SetUp() override { stream_ = NotificationStream{}; }
    NotificationFeedResult Feed(const std::string& text) { return NotificationStreamFeed(&stream_, text.data(), text.size(), sink_); }

    NotificationStream stream_;
    RecordingSink sink_;
};

// The payload splits into status 4000, then 0003 02 0011 and 0030 01 00, each block being a
// two-byte command, a length byte and its data. Each item repeats the status in front of its own
// block.
TEST_F(NotificationTest, TwoBlocksGiveTwoItemsWithTheSameHeader)
{
    Feed(Data(kTwoBlocks));
    ASSERT_EQ(sink_.data.size(), 2u);
    EXPECT_EQ(sink_.data[0], std::string("item kind=0 mac=") + kMac + " cb=7 mote=2 r=40000003020011");
    EXPECT_EQ(sink_.data[1], std::string("item kind=0 mac=") + kMac + " cb=7 mote=2 r=4000003001" "00");
    EXPECT_EQ(sink_.dataElements, 1);
    // A length of 0 counts no commands, although the buffer does hold a block.
    EXPECT_EQ(CountHartCommandsInPayload(sink_.items[0].response, 0), 0);
}

// The event stands first in the text, yet the data item has to come out first and the report last.
// Each item precedes the mark of its element.
TEST_F(NotificationTest, DataBeforeEventsWithinOneFeed)
{
    Feed(Event("netMoteLive") + "\n  " + Data("0000000101" "00") + Report());
    const std::vector<std::string> expected = {
        std::string("item kind=0 mac=") + kMac + " cb=7 mote=2 r=0000000101" "00",
        "data-element",
        std::string("item kind=1 mac=") + kMac + " cb=9 mote=3 r=",
        "event-element",
        "report",
    };
    EXPECT_EQ(sink_.all, expected);
    // The report is handed over as its source text, including the line break behind the closing
    // tag.
    EXPECT_EQ(sink_.reports[0], Report());
}

// Compares the lists per kind and not the common one, because data goes before events only within
// one feed. A cut behind the first event lets that event out before the second data element.
TEST_F(NotificationTest, SplitAnywhereGivesTheSameItemsPerKind)
{
    // The header and the ack give no items. The first data element gives two and the one without
    // callbackId gives one, hence three.
    const std::string stream = "<dustnet version=\"1.0\">\n<ack/>\n" + Data(kTwoBlocks) + "\n" + Event("moteDown") +
                               Report() + Data("0000000101" "00", "") + Event("netPacketSent");
    RecordingSink whole;
    NotificationStream one{};
    NotificationStreamFeed(&one, stream.data(), stream.size(), whole);
    ASSERT_EQ(whole.data.size(), 3u);
    ASSERT_EQ(whole.events.size(), 2u);
    ASSERT_EQ(whole.reports.size(), 1u);
    // The cuts at 0 and at the full size make one of the two feeds empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        RecordingSink split;
        NotificationStream s{};
        NotificationStreamFeed(&s, stream.data(), cut, split);
        NotificationStreamFeed(&s, stream.data() + cut, stream.size() - cut, split);
        EXPECT_EQ(split.data, whole.data);
        EXPECT_EQ(split.events, whole.events);
        EXPECT_EQ(split.reports, whole.reports);
    }
    RecordingSink bytes;
    NotificationStream s{};
    // With one byte per feed, each element has to be assembled from stored text alone.
    for (char c : stream) NotificationStreamFeed(&s, &c, 1, bytes);
    EXPECT_EQ(bytes.data, whole.data);
    EXPECT_EQ(bytes.events, whole.events);
}

// Each malformed element is dropped (or gives nothing) and the good element
// behind it still arrives.
struct MalformedCase {
    const char* name;
    std::string text;
    int items;      // items it gives itself
    int dropIndex;  // counted drop reason, -1 none
};

TEST_F(NotificationTest, MalformedElementsTable)
{
    // In "block overruns", 0003 09 announces nine data bytes and one follows. In "second block
    // overruns" the first block is whole and still gives its item before ff asks for 255 bytes.
    // "Half a block header" leaves a single byte behind a good block, and 512 hex digits make 256
    // bytes, one too many.
    const MalformedCase cases[] = {
        {"oversize", "<data>\n<macAddr>" + std::string(kMac) + "</macAddr>\n<x>" + std::string(700, 'a') +
                         "</x>\n<payload>0000000101" "00</payload>\n</data>\n",
         0, NOTIFICATION_DROP_OVERSIZE},
        {"oversize report", "<stdMoteReport>\n<macAddr>" + std::string(kMac) + "</macAddr>\n<payload>" +
                                std::string(800, '0') + "</payload>\n</stdMoteReport>\n",
         0, NOTIFICATION_DROP_OVERSIZE},
        {"block overruns", Data("0000" "000309" "00"), 0, NOTIFICATION_DROP_BAD_BLOCK},
        {"second block overruns", Data("0000" "000301" "00" "0030ff" "00"), 1, NOTIFICATION_DROP_BAD_BLOCK},
        {"half a block header", Data("0000" "000301" "00" "00"), 1, NOTIFICATION_DROP_BAD_BLOCK},
        {"odd hex", Data("0000000101" "0"), 0, NOTIFICATION_DROP_BAD_PAYLOAD},
        {"not hex", Data("0000000101" "zz"), 0, NOTIFICATION_DROP_BAD_PAYLOAD},
        {"payload over 255 bytes", Data(std::string(512, '0')), 0, NOTIFICATION_DROP_BAD_PAYLOAD},
        {"no macAddr", "<data>\n<moteId>2</moteId>\n<payload>0000000101" "00</payload>\n</data>\n", 0, -1},
        {"no payload", "<data>\n<macAddr>" + std::string(kMac) + "</macAddr>\n</data>\n", 0, -1},
        {"markup in the MAC", Data("0000000101" "00", "", "00-1B</macAddr><x>"), 0, NOTIFICATION_DROP_BAD_MAC},
        {"bad MAC", Data("0000000101" "00", "", "00-1B-1E"), 0, NOTIFICATION_DROP_BAD_MAC},
        // Recovering parse: garbage leaves a data element with nothing in it.
        {"garbage inside", "<data>\n<<<&&&\n</data>\n", 0, -1},
        {"unknown event", Event("somethingElse"), 0, -1},
        {"event without macAddr", "<event>\n<moteDown>\n<moteId>3</moteId>\n</moteDown>\n</event>\n", 0, -1},
        {"unclosed data", "<data>\n<macAddr>" + std::string(kMac) + "</macAddr>\n", 0, -1},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters and items would add up over the cases without this reset.
        stream_ = NotificationStream{};
        sink_ = RecordingSink{};
        Feed(c.text);
        // The id 55 tells this item from one the malformed element gave itself, which carries 7.
        Feed(Data("0000000101" "00", "<callbackId>55</callbackId>\n"));
        ASSERT_EQ(static_cast<int>(sink_.items.size()), c.items + 1);
        EXPECT_EQ(sink_.items.back().callbackId, 55u);
        // The expected reason must be counted exactly once and the others not at all; an index of
        // -1 matches none, so then all stay 0.
        for (int r = 0; r < kNumNotificationDropReasons; ++r)
            EXPECT_EQ(stream_.drops[r], r == c.dropIndex ? 1u : 0u) << "reason " << r;
        // The long filler of the oversize cases must not remain stored.
        EXPECT_LT(stream_.length, 700u);
    }
}

TEST_F(NotificationTest, EventFieldsFollowTheirOrder)
{
    // moteId after macAddr is not read for events.
    Feed("<event>\n<netMoteLive>\n<macAddr>" + std::string(kMac) +
         "</macAddr>\n<moteId>4</moteId>\n</netMoteLive>\n</event>\n");
    ASSERT_EQ(sink_.items.size(), 1u);
    EXPECT_EQ(sink_.items[0].moteId, 0u);
    // A burst message has no callbackId; numbers that do not parse give 0.
    Feed("<data>\n<moteId>x1</moteId>\n<macAddr>" + std::string(kMac) +
         "</macAddr>\n<payload>0000000101" "00</payload>\n<callbackId>5</callbackId>\n</data>\n");
    ASSERT_EQ(sink_.items.size(), 2u);
    // callbackId 5 stands behind the payload, so it is not taken.
    EXPECT_EQ(sink_.items[1].callbackId, 0u);
    EXPECT_EQ(sink_.items[1].moteId, 0u);
}

// White space around a value must not count as part of it: " 2 " reads as 2, and the padded
// payload is not refused as bad hex.
TEST_F(NotificationTest, IndentedXmlAndMicFailures)
{
    Feed("<data>\n  <moteId> 2 </moteId>\n  <macAddr>\n   " + std::string(kMac) +
         "\n  </macAddr>\n  <payload> 0000000101" "00 </payload>\n</data>\n");
    ASSERT_EQ(sink_.items.size(), 1u);
    EXPECT_EQ(sink_.items[0].moteId, 2u);
    Feed(Event("netMoteInvalidMIC"));
    // A MIC failure has its own callback and gives no item, but its element is still marked.
    EXPECT_EQ(sink_.micFailures, 1);
    EXPECT_EQ(sink_.items.size(), 1u);
    EXPECT_EQ(sink_.eventElements, 1);
}

// The kind of an event is the index of its name in DnmEventNames, so reordering that table changes
// the kinds. Index 0 is left out, as the first event name has kind 1.
TEST_F(NotificationTest, EveryEventNameHasItsKind)
{
    for (size_t k = 1; k < DnmEventNames.size(); ++k) Feed(Event(std::string(DnmEventNames[k])));
    ASSERT_EQ(sink_.items.size(), DnmEventNames.size() - 1);
    for (size_t k = 1; k < DnmEventNames.size(); ++k) EXPECT_EQ(sink_.items[k - 1].kind, static_cast<int32_t>(k));
}

// Each round adds at least 28 bytes of stray text around the element; if they were kept, the
// stream would pass 700 after about 25 rounds.
TEST_F(NotificationTest, StrayTextNeverFillsTheStream)
{
    const std::string element = Data("0000000101" "00");
    std::string chunk;
    for (int i = 0; i < 10000; ++i) {
        chunk = "\n    " + element + "  \n<!-- keepalive -->\r\n";
        Feed(chunk);
        ASSERT_LT(stream_.length, 700u) << i;
    }
    EXPECT_EQ(sink_.dataElements, 10000);
    for (int r = 0; r < kNumNotificationDropReasons; ++r) EXPECT_EQ(stream_.drops[r], 0u);
}

// The reset must be reported once wherever the cut falls, also when it splits the marker itself.
TEST_F(NotificationTest, ManagerResetKeepsTheElementBeforeIt)
{
    const std::string text = Data("0000000101" "00") + "</dustnet>" + Data("0000000101" "00");
    // The marker is 10 characters long.
    const size_t afterMarker = Data("0000000101" "00").size() + 10;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        stream_ = NotificationStream{};
        sink_ = RecordingSink{};
        const bool first = Feed(text.substr(0, cut)).managerReset;
        const bool second = Feed(text.substr(cut)).managerReset;
        EXPECT_NE(first, second) << "seen exactly once";
        // Text after the marker in the same read is dropped with the session;
        // only a read that starts right after it is a new beginning.
        EXPECT_EQ(sink_.dataElements, cut == afterMarker ? 2 : 1);
        // Text behind the marker in this read must not stay stored for the next session.
        if (second) {
            EXPECT_EQ(stream_.length, 0u);
        }
    }
}

// Accepts eight pairs of hex digits in either case, joined by dashes; a missing digit, colons, a G
// or an empty text are refused.
TEST(NotificationMac, Validation)
{
    EXPECT_TRUE(IsValidMoteMac("00-1B-1E-F9-00-00-00-02"));
    EXPECT_TRUE(IsValidMoteMac("00-1b-1e-f9-00-00-00-02"));
    EXPECT_FALSE(IsValidMoteMac("00-1B-1E-F9-00-00-00-0"));
    EXPECT_FALSE(IsValidMoteMac("00:1B:1E:F9:00:00:00:02"));
    EXPECT_FALSE(IsValidMoteMac("00-1B-1E-F9-00-00-00-0G"));
    EXPECT_FALSE(IsValidMoteMac(""));
}

TEST(NotificationRing, HoldsAtMost200AndWraps)
{
    static NotificationContainer ring;
    NotificationContainerInit(&ring);
    NotificationItem item{};
    for (int i = 0; i < kNotificationRingCapacity; ++i) {
        item.callbackId = static_cast<uint32_t>(i);
        ASSERT_EQ(NotificationContainerAdd(&ring, item), 1);
    }
    // A full ring refuses the item and keeps its oldest one, which round 0 below then takes as id
    // 0.
    EXPECT_EQ(NotificationContainerAdd(&ring, item), 0);
    NotificationItem out;
    // The ring stays full while it wraps three times: the id added in round r is its capacity plus
    // r, and comes out again that many rounds later.
    for (int round = 0; round < 3 * kNotificationRingCapacity; ++round) {
        ASSERT_EQ(NotificationContainerTake(&ring, &out), 1);
        EXPECT_EQ(out.callbackId, static_cast<uint32_t>(round));
        item.callbackId = static_cast<uint32_t>(round + kNotificationRingCapacity);
        ASSERT_EQ(NotificationContainerAdd(&ring, item), 1);
    }
    EXPECT_EQ(ring.count, kNotificationRingCapacity);
    while (NotificationContainerTake(&ring, &out) == 1) {
    }
    EXPECT_EQ(NotificationContainerTake(&ring, &out), 0);
    // A drained slot must read as empty.
    EXPECT_EQ(ring.items[0].kind, NOTIFICATION_NONE);
}

}  // namespace
