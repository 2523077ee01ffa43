// SPDX-License-Identifier: MIT
#include "support/fakes.h"

#include <cstring>

namespace qorval::test {

// Emulates a text screen in memory, so tests can inspect both the cells as they end up and a
// transcript of what was written in which colour. Cursor positions are 1-based within the current
// window, while the arrays are 0-based over the screen.
TestConsole::TestConsole() {
    std::memset(cells, ' ', sizeof cells);
    std::memset(colours, 7, sizeof colours);
}

// Both corners are inclusive screen positions, and the cursor returns to the window's top left.
void TestConsole::window(int l, int t, int r, int b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
    x = y = 1;
}

void TestConsole::clrscr() {
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) cells[r - 1][c - 1] = ' ';
    x = y = 1;
}

void TestConsole::clreol() {
    // After a full row x is width + 1, so the loop clears nothing.
    for (int c = left + x - 1; c <= right; ++c) cells[top + y - 2][c - 1] = ' ';
}

void TestConsole::write_text(std::string_view text) {
    transcript.push_back({colour, std::string(text)});
    // The text is already recorded whole, so cputs must not record it again while this is set.
    fitting = true;
    Console::write_text(text);
    fitting = false;
}

void TestConsole::cputs(std::string_view bytes) {
    if (!fitting) transcript.push_back({colour, std::string(bytes)});
    const int width = right - left + 1, height = bottom - top + 1;
    // Moves text and colours up within the window only; the emptied bottom row keeps its old
    // colours.
    auto scroll = [&] {
        for (int r = top; r < bottom; ++r) {
            std::memcpy(&cells[r - 1][left - 1], &cells[r][left - 1], width);
            std::memcpy(&colours[r - 1][left - 1], &colours[r][left - 1], width);
        }
        std::memset(&cells[bottom - 1][left - 1], ' ', width);
        y = height;
    };
    for (unsigned char ch : bytes) {
        if (ch == '\r') {
            x = 1;
            continue;
        }
        if (ch == '\a') {
            ++bells;
            continue;
        }
        if (ch != '\n') {
            // Wrapping waits for the next printable character: 80 characters in an 80-column
            // window leave x at 81, and a following CR LF moves down one row, not two.
            if (x > width) {
                x = 1;
                ++y;
            }
        }
        if (y > height) scroll();
        if (ch == '\n') {
            ++y;
            if (y > height) scroll();
            continue;
        }
        if (fitting && x > static_cast<int>(text_columns)) ++text_under_fields;
        cells[top + y - 2][left + x - 2] = static_cast<char>(ch);
        colours[top + y - 2][left + x - 2] = static_cast<unsigned char>(colour);
        ++x;
    }
}

bool TestConsole::holds(int hx, int hy, std::string_view bytes) {
    const int width = right - left + 1, height = bottom - top + 1;
    // With width 80, two bytes at column 79 fit (78 + 2), three do not.
    if (!keeps_cells || hx < 1 || hy < 1 || hy > height ||
        hx - 1 + static_cast<int>(bytes.size()) > width)
        return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int r = top + hy - 2, c = left + hx - 2 + static_cast<int>(i);
        if (cells[r][c] != bytes[i] || colours[r][c] != colour) return false;
    }
    return true;
}

int TestConsole::getch() {
    // -1 means no scripted key is left; it does not block.
    if (keys.empty()) return -1;
    int k = keys.front();
    keys.pop_front();
    return k;
}

std::string TestConsole::all_text() const {
    std::string s;
    for (const auto& p : transcript) s += p.text;
    return s;
}

std::string TestConsole::text_in(int c) const {
    std::string s;
    for (const auto& p : transcript)
        if (p.colour == c) s += p.text;
    return s;
}

std::string TestConsole::row(int screen_row) const {
    // Takes 80 columns of the screen, whatever the window.
    return std::string(cells[screen_row - 1], 80);
}

}  // namespace qorval::test
