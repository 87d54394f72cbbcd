// The screen-reader speech output.
//
// On this platform the program talks to speech-dispatcher (libspeechd). Speech is a comfort,
// never a requirement: when the daemon cannot be reached the program runs silent, and a daemon
// that dies while the program runs only ends speech.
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

#include <memory>
#include <string>

class Speaker {
public:
    virtual ~Speaker() = default;
    // Speaks `text` (UTF-8). With `interrupt`, speech still in progress is cut off first;
    // without it the message is queued behind it. Never throws.
    virtual void speak(const std::string& text, bool interrupt) = 0;
};

// Creates the program's speech output: speech-dispatcher when it can be reached (it is started
// on demand the way libspeechd does it), together with the transcript named by
// KERV_SPEECH_LOG. Returns nullptr when neither is available. Never throws.
std::unique_ptr<Speaker> create_speaker();

// `_accessible_speaker`: the process-wide speech output, or nullptr when there is none.
// main() sets it once at start-up; announcements read it on the GUI thread.
extern std::unique_ptr<Speaker> _accessible_speaker;

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process. The
// speech daemon and the encoder pipes both need it: call it first thing in main().
void ignore_sigpipe();

// The transcript form of one message (without the line end): see the file comment.
std::string speech_log_line(const std::string& text, bool interrupt);
