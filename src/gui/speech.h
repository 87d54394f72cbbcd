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
//  - Once connected, every reply is awaited at most 2 seconds. A connection that fails once
//    (the service died, hung or refused the message) is closed and speech-dispatcher is given
//    up for the rest of the run: a reconnect could block on a half-dead service.
//  - Messages are spoken at priority "message": the screen reader's own speech (also
//    "message") then never cancels them, and they never cut the screen reader off. Without
//    `interrupt` a message waits behind the ones before it and is spoken whole; a message
//    given while many still wait for the service is merged with them, never dropped. With
//    `interrupt`, the speaker cancels its own speech in progress and waiting first (CANCEL
//    self): only this program's speech, never the screen reader's.
//
// Transcript: when the environment variable KERV_SPEECH_LOG names a file, every message given
// to the speech output is appended to it as one line, whether or not speech-dispatcher is
// there:
//
//     <interrupt> TAB <text> LF
//
// <interrupt> is "1" when the message cut off speech in progress and "0" when it was queued.
// In <text>, a backslash is written as "\\", a line feed as "\n", a carriage return as "\r" and
// a tab as "\t", so one message is always one line. Each line is written with a single append
// and reaches the file before speak() returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class Speaker {
public:
    virtual ~Speaker() = default;
    // Speaks `text` (UTF-8). With `interrupt`, speech still in progress is cut off first;
    // without it the message is queued behind it. Never throws.
    // Returns at once: the message is queued for the speech service, never awaited.
    virtual void speak(const std::string& text, bool interrupt) = 0;

    // Waits at most `limit` until every message given so far has been handed to the speech
    // service or dropped, and the connection attempt is over. True when that is so. For tests
    // and benchmarks: the program itself never waits for speech.
    virtual bool drain(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }
};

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
