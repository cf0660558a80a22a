// What the programs are expected to write, built here independently of their
// sources.
#pragma once

#include <string>

namespace expected {

// The text as it reaches the system: every LF as CR LF.
inline std::string crlf(const std::string& text) {
    std::string bytes;
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

// What a fully buffered stream of 4096 bytes has sent once it has taken
// `text`: whole buffers, and 4095 bytes where a line end would not fit whole.
inline std::string sent_by_full_buffers(const std::string& text) {
    constexpr std::size_t kBuffer = 4096;
    std::string sent, buffer;
    for (char c : text) {
        std::size_t need = c == '\n' ? 2 : 1;
        if (buffer.size() + need > kBuffer) {
            sent += buffer;
            buffer.clear();
        }
        buffer += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return sent;
}

// Text of numbered lines of varying length, `size` characters in all, the last one
// ended.
inline std::string numbered_text(std::size_t size) {
    std::string text;
    for (int i = 1; text.size() < size; ++i) {
        text += std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 91), '.') + "\n";
    }
    text.resize(size - 1);
    return text + "\n";
}

// tee's help, with one-character line ends.
inline std::string help() {
    struct Line {
        const char* text;
        std::size_t width;
        const char* ends;
    };
    const Line lines[] = {
        {"Split stdin into two streams.  Direct one of the streams to the", 77, "\n"},
        {"display and the other to stdout or a user specified file.", 77, "\n"},
        {"Note that since input is from stdin, you must 'pipe' (|) input to tee.", 75, "\n\n"},
        {"Usage:", 77, "\n"},
        {"   TEE [filename [-a]] [-H | -h | -? | ?]", 77, "\n"},
        {"      filename         = Output filename (optional).  The name of the file", 77, "\n"},
        {"                         to which stdin is directed.", 77, "\n"},
        {"      -a               = Append to output file rather than overwrite.  Not", 77, "\n"},
        {"                         valid when piping TEE output.", 77, "\n"},
        {"      -H | -h | -? | ? = Supply help information.", 75, "\n\n"},
        {"Examples:", 77, "\n"},
        {"      dir | tee dir.lst            ; Send directory to screen and dir.lst.", 77, "\n"},
        {"      dir | tee old.lst -a         ; Send directory to screen and append to", 77, "\n"},
        {"                                     an existing file.", 77, "\n"},
        {"      dir | tee | sort             ; Send directory to screen and sort routine.", 0,
         "\n"},
    };
    std::string text;
    for (const Line& l : lines) {
        std::string line = l.text;
        if (line.size() < l.width) line.resize(l.width, ' ');
        text += line + l.ends;
    }
    return text;
}

}  // namespace expected
