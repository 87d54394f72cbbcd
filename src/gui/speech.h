// The screen-reader speech output.
//
// On this platform the program talks to speech-dispatcher through libspeechd, which is loaded
// at run time (libspeechd.so.2, or the file named by KERV_SPEECH_LIBRARY): without it the
// program runs silent. Speech is a comfort, never a requirement, and the window never waits
// for it: one worker thread per speaker connects to the service and speaks, fed by a small
// queue, so speak() only writes the transcript and queues the message.
//
//  - The connection is made on the worker, in the background. libspeechd starts the service
//    when it is not running (its "autospawn"); KERV_SPEECH_AUTOSPAWN=0 switches that off (the
//    tests do, together with a private SPEECHD_ADDRESS). A connection that is not made within
//    kConnectLimit drops the messages queued for it and every message until it is made, so a
//    service that accepts and never answers costs nothing but speech. The stuck call is left
//    to itself (it is never retried) and the process still ends at once.
//  - Once connected, a write to the service gives up after 2 seconds; a reply that never comes
//    holds only the speech worker, whose messages then wait (merged) in the speaker. A
//    connection that fails once (the service died or refused the message) is closed and
//    speech-dispatcher is given up for the rest of the run: a reconnect could block on a
//    half-dead service.
//  - Speech is paced by the voice. The speaker hands speech-dispatcher one message at a time
//    and the next only when the service reports the last one spoken or cancelled (its END and
//    CANCEL events; when they do not come, after a generous estimate of the message's length).
//    Messages given meanwhile wait in the speaker, where they are merged: a step ("Verifying
//    track 2 of 3.") that a later message overtakes while it waits is not said at all, and
//    everything else that waits is said as one message when the voice is free, an outcome
//    first. An outcome does not wait for the voice: it goes to the service at once, with
//    what waits, behind at most the one message being spoken, so that it is heard before what
//    the screen reader reads of the window that opens with it; and it cuts off a step being
//    spoken (the task is over). News, errors and outcomes are never dropped, and no message
//    waits behind more than one of the program's own.
//  - Messages go at priority "message": the screen reader's own speech (also "message") never
//    cancels them and they never cut the screen reader off; the two are spoken in turn. When
//    the user presses a key (user_acted()) the program yields the voice: the message of its
//    own that is being spoken or waits in the service is cancelled (CANCEL self, never the
//    screen reader's speech), and nothing is handed over until the user has left the keys
//    alone for kYieldAfterKey, so the screen reader's answer to the key is heard at once.
//    The cancelled message is said again afterwards, whole, unless it was a step.
//  - With `interrupt`, a message goes ahead of everything that waits and cuts off a step being
//    spoken; news being spoken is left to end (a newer message never makes it wrong).
//
// Transcript: when the environment variable KERV_SPEECH_LOG names a file, every message given
// to the speech output is appended to it as one line, whether or not speech-dispatcher is
// there:
//
//     <interrupt> TAB <text> LF
//
// <interrupt> is "1" for a message given with `interrupt` and "0" otherwise. The transcript holds
// each message as it was given, before any merging.
// In <text>, a backslash is written as "\\", a line feed as "\n", a carriage return as "\r" and
// a tab as "\t", so one message is always one line. Each line is written with a single append
// and reaches the file before speak() returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

// What a message is to the speech that waits for the voice.
enum class SpeechKind {
    news,     // said in its turn, never dropped: a verdict, an error, a finding
    step,     // what is being done now: overtaken, and not said, when a later message comes
              // while it still waits for the voice
    outcome,  // how a task ended: said ahead of the news that still waits, never dropped
};

class Speaker {
public:
    virtual ~Speaker() = default;
    // Speaks `text` (UTF-8) as news. With `interrupt`, it goes ahead of the speech that waits
    // (see the file comment). Never throws.
    // Returns at once: the message is queued for the speech service, never awaited.
    virtual void speak(const std::string& text, bool interrupt) = 0;

    // Speaks `text` as a message of `kind`. A speaker that does not pace its speech treats every
    // kind as news.
    virtual void speak_as(const std::string& text, SpeechKind kind, bool interrupt) {
        (void)kind;
        speak(text, interrupt);
    }

    // The user pressed a key: the program's speech yields the voice to the screen reader's
    // answer (see the file comment). GUI thread; returns at once.
    virtual void user_acted() {}

    // Waits at most `limit` until every message given so far has been handed to the speech
    // service or dropped, and the connection attempt is over. True when that is so. Tests and
    // benchmarks wait so; the program only when it is about to end on the user's close.
    virtual bool drain(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }
};

// How long the program's speech keeps off the voice after the user's last key.
inline constexpr std::chrono::milliseconds kYieldAfterKey{1500};

// How long the background connection to speech-dispatcher may take before the messages
// waiting for it are dropped.
inline constexpr std::chrono::seconds kConnectLimit{5};

// Creates the program's speech output and returns at once: speech-dispatcher through
// libspeechd when the library loads (connected in the background, see above), together with
// the transcript named by KERV_SPEECH_LOG. Returns nullptr when neither is available (no
// library and no transcript). Never throws.
std::unique_ptr<Speaker> create_speaker();

// `_accessible_speaker`: the process-wide speech output, or nullptr when there is none.
// main() sets it once at start-up; announcements read it on the GUI thread.
extern std::unique_ptr<Speaker> _accessible_speaker;

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process. The
// speech daemon and the encoder pipes both need it: call it first thing in main().
void ignore_sigpipe();

// The transcript form of one message (without the line end): see the file comment.
std::string speech_log_line(const std::string& text, bool interrupt);
