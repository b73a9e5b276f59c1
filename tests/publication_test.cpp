/*
 * Publishes caption rows and status texts through emit_caption and refresh_overlay on a Session
 * built by hand, with no worker thread and no global session involved. Each publication has up to
 * three effects, which the tests read apart: the lane's entry in session.lines, the JSON handed to
 * the panel, kept by the FakeCapture singleton, and the JSON event sent to the session's output
 * channel.
 */
#include <gtest/gtest.h>

#include "publication.h"
#include "segmenter.h"
#include "support/fake_capture.h"
#include "support/recording_channel.h"

using namespace sonaline;
using Texts = std::vector<std::string>;

// Lane 0 gets token 5 and lane 1 token 6, so an event built from the wrong lane's token shows up
// in the compared text. The FakeCapture is shared by the whole process, hence the reset before
// each test.
class Publication : public ::testing::Test {
protected:
    void SetUp() override {
        fake::FakeCapture::instance().reset();
        session.session_id = 77;
        session.tokens = {5, 6};
        session.output = channel;
    }
    Texts overlays() { return fake::FakeCapture::instance().overlays(); }

    std::shared_ptr<fake::RecordingChannel> channel = std::make_shared<fake::RecordingChannel>();
    Session session;
};

TEST_F(Publication, RowThenTranslatedRowWithThePanelEnabled) {
    session.overlay_enabled = true;
    CaptionRow row{6000003, 32000, "a \"quote\"\n", std::nullopt, true};
    // No translation is written as null, not left out, and the same row sent again with a
    // translation gives a second complete event. The panel gets both lanes as an array, so lane
    // 1's row stands second, after null for the empty lane 0.
    emit_caption(session, 1, row, std::nullopt);
    row.translation = "译文";
    emit_caption(session, 1, row, std::nullopt);

    EXPECT_EQ(channel->messages(),
              (Texts{R"({"session":77,"token":6,"source":"mic","row":{"id":6000003,"rev":32000,"text":"a \"quote\"\n","translation":null,"final":true}})",
                     R"({"session":77,"token":6,"source":"mic","row":{"id":6000003,"rev":32000,"text":"a \"quote\"\n","translation":"译文","final":true}})"}));
    EXPECT_EQ(overlays(),
              (Texts{R"([null,{"id":6000003,"rev":32000,"text":"a \"quote\"\n","translation":null,"final":true}])",
                     R"([null,{"id":6000003,"rev":32000,"text":"a \"quote\"\n","translation":"译文","final":true}])"}));
    EXPECT_EQ(session.lines[1], row);
}

TEST_F(Publication, ThePanelIsRefreshedBeforeTheEventIsSent) {
    // Sends go into the capture module's record of calls, so one list shows the order.
    class SequencedChannel : public OutputChannel {
    public:
        bool send(std::string_view json) override {
            fake::FakeCapture::instance().note("send " + std::string(json));
            return true;
        }
    };
    session.output = std::make_shared<SequencedChannel>();
    session.overlay_enabled = true;
    emit_caption(session, 0, CaptionRow{5000001, 320, "hi", std::nullopt, false}, std::nullopt);
    // A status without a row empties the lane, so the panel gets [null,null] before the event goes
    // out.
    emit_caption(session, 0, std::nullopt, "gone");
    const std::string row = R"({"id":5000001,"rev":320,"text":"hi","translation":null,"final":false})";
    EXPECT_EQ(fake::FakeCapture::instance().calls(),
              (Texts{"overlay [" + row + ",null]",
                     R"(send {"session":77,"token":5,"source":"system","row":)" + row + "}",
                     "overlay [null,null]",
                     R"(send {"session":77,"token":5,"source":"system","status":"gone"})"}));
}

// The status event has "status" where a caption event has "row". Lane 0's line must survive a
// status on lane 1.
TEST_F(Publication, StatusClearsTheLaneLineAndShowsOnlyTheOtherLane) {
    session.overlay_enabled = true;
    session.lines[0] = CaptionRow{1, 2, "system text", std::nullopt, false};
    session.lines[1] = CaptionRow{3, 4, "mic text", std::nullopt, false};
    emit_caption(session, 1, std::nullopt, CAPTURE_UNAVAILABLE);
    EXPECT_FALSE(session.lines[1]);
    EXPECT_EQ(overlays(), (Texts{R"([{"id":1,"rev":2,"text":"system text","translation":null,"final":false},null])"}));
    EXPECT_EQ(channel->messages(),
              (Texts{R"({"session":77,"token":6,"source":"mic","status":"Capture unavailable. Check permissions and select the source again."})"}));

    emit_caption(session, 0, std::nullopt, "gone");
    EXPECT_EQ(overlays().back(), "[null,null]");
}

TEST_F(Publication, PanelDisabledStillRecordsTheLineAndSends) {
    // A row with empty text is still a row: lines[0] must hold it, not become nullopt.
    CaptionRow empty{5000000, 19200, "", std::nullopt, false};
    emit_caption(session, 0, empty, std::nullopt);
    EXPECT_TRUE(overlays().empty());
    EXPECT_EQ(session.lines[0], empty);
    EXPECT_EQ(channel->messages().size(), 1u);
}

// The first channel's send returns false, the second is a null pointer; the lines must be recorded
// in both cases.
TEST_F(Publication, ARefusingOrMissingChannelChangesNothing) {
    session.output = std::make_shared<fake::RecordingChannel>(false);
    CaptionRow row{1, 1, "x", std::nullopt, false};
    emit_caption(session, 0, row, std::nullopt);
    session.output.reset();
    emit_caption(session, 1, row, std::nullopt);
    EXPECT_EQ(session.lines[0], row);
    EXPECT_EQ(session.lines[1], row);
}

// Equal content is pushed again, so two calls leave two records.
TEST_F(Publication, RefreshOverlayWithNoLinesHides) {
    refresh_overlay(OverlayLines{});
    refresh_overlay(HIDDEN_LINES);
    EXPECT_EQ(overlays(), (Texts{"[null,null]", "[null,null]"}));
}
