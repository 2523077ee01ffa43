// SPDX-License-Identifier: MIT
#include "console/curses_console.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

// The conio names (getch, clear, ...) are members here; keep the curses
// macros of the same names out.
#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

#include "core/clock.h"

namespace qorval {

namespace {

constexpr int screen_cols = 80;
constexpr int screen_rows = 25;
constexpr int least_rows = 24;
// The row a terminal of 24 rows does not show: one of the rows 5 to 11
// that the banner leaves empty.
constexpr int row_left_out = 5;
// While output flows the terminal is brought up to date at most this often:
// a counter that changes with every packet is read as well five times a
// second, and each update costs the terminal its escapes and ncurses a look
// at the whole screen.
constexpr std::uint32_t update_interval_ms = 200;

std::string too_small(int cols, int rows) {
    char text[96];
    std::snprintf(text, sizeof text, "The terminal is %dx%d; the screen needs at least 80 x 24.",
                  cols, rows);
    return text;
}

// 0x00 to 0x1F: the glyphs the PC shows for the control codes (0x00 blank).
constexpr char32_t low_glyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

constexpr char32_t high_glyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  //
};

// Stand-ins: letters without their accents, lines as + - | =, blocks as #.
constexpr char high_ascii[129] =
    "CueaaaaceeeiiiAA"
    "EaAooouuyOUcLYPf"
    "aiounNao?--%%!<>"
    "###|++++++|+++++"
    "++++-++++++++=++"
    "+++++++++++#####"
    "aBGpSsutFTOd8fen"
    "=+><()/~o..vn2# ";

// PC colour order (blue before red) to curses numbers.
constexpr int pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

}  // namespace

char32_t cp437_unicode(unsigned char byte) {
    if (byte < 0x20) return low_glyphs[byte];
    if (byte == 0x7F) return 0x2302;
    if (byte < 0x80) return byte;
    return high_glyphs[byte - 0x80];
}

char cp437_ascii(unsigned char byte) {
    if (byte == 0x00) return ' ';
    if (byte < 0x20 || byte == 0x7F) return '?';
    if (byte < 0x80) return static_cast<char>(byte);
    return high_ascii[byte - 0x80];
}

TermColour map_pc_colour(int text, int background, int colours) {
    TermColour c{};
    const int fg = text & 0x0F;
    c.blink = (text & 0x80) != 0;
    c.bg = pc_to_curses[background & 0x07];
    c.fg = pc_to_curses[fg & 0x07];
    if (fg >= 8) {
        if (colours >= 16)
            c.fg += 8;
        else
            c.bold = true;
    }
    return c;
}

struct CursesConsole::Impl {
    // One cell of the PC screen: the byte and its PC attribute (blink 0x80,
    // background in bits 4 to 6, text colour in bits 0 to 3).
    struct Cell {
        unsigned char byte = ' ';
        unsigned char attr = 0x07;
        bool operator==(const Cell&) const = default;
    };
    // How a PC attribute looks on this terminal, worked out once.
    struct Look {
        bool known = false;
        attr_t attrs = A_NORMAL;
        short pair = 0;
    };

    SCREEN* term = nullptr;
    WINDOW* view = nullptr;  // what the terminal shows, drawn from `cells`
    bool active = false;     // between open() and restore()
    bool utf8 = false;
    Cell cells[screen_rows][screen_cols];
    // Changed cells of each row not yet on the terminal: columns lo to hi-1.
    int lo[screen_rows], hi[screen_rows];
    bool changed = false;   // some row has changed cells
    bool bell_due = false;  // a bell to sound with the next update
    int left = 1, top = 1, right = screen_cols, bottom = screen_rows;
    int x = 1, y = 1;
    int text = 7, background = 0;
    unsigned char attr = 0x07;
    bool want_cursor = true;
    // What the terminal shows: cursor -1 unknown, 0 hidden, 1 normal; its
    // place on the PC screen (0-based).
    int shown_cursor = -1, shown_row = -1, shown_col = -1;
    // The terminal's size and what it shows of the screen.
    int term_rows = 0, term_cols = 0, rows_shown = screen_rows;
    bool undersized = false;
    std::uint32_t last_update = 0;  // the program's clock
    bool updated = false;           // last_update holds a time
    Look looks[256];
    short pairs[16][8] = {};
    short next_pair = 1;
    std::deque<int> keys;

    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }

    void mark(int row, int from, int to) {
        if (from < lo[row]) lo[row] = from;
        if (to > hi[row]) hi[row] = to;
        changed = true;
    }
    void mark_all() {
        for (int r = 0; r < screen_rows; ++r) mark(r, 0, screen_cols);
    }
    void clean() {
        for (int r = 0; r < screen_rows; ++r) {
            lo[r] = screen_cols;
            hi[r] = 0;
        }
        changed = false;
    }

    short pair_for(int fg, int bg) {
        if (!has_colors()) return 0;
        short& p = pairs[fg][bg];
        if (p == 0 && next_pair < COLOR_PAIRS) {
            init_pair(next_pair, static_cast<short>(fg), static_cast<short>(bg));
            p = next_pair++;
        }
        return p;
    }

    const Look& look(unsigned char a) {
        Look& l = looks[a];
        if (l.known) return l;
        const int colours = has_colors() ? COLORS : 0;
        const TermColour c = map_pc_colour(a & 0x8F, (a >> 4) & 0x07, colours);
        l.attrs = A_NORMAL;
        if (c.bold) l.attrs |= A_BOLD;
        if (c.blink) l.attrs |= A_BLINK;
        l.pair = colours ? pair_for(c.fg, c.bg) : 0;
        l.known = true;
        return l;
    }

    void set_attr() {
        attr = static_cast<unsigned char>((text & 0x8F) | ((background & 0x07) << 4));
    }

    // Blanks in the current colour over columns `from` to `to` (1-based,
    // screen) of screen row `row`.
    void blank(int row, int from, int to) {
        const Cell b{' ', attr};
        Cell* line = cells[row - 1];
        for (int c = from - 1; c < to; ++c) line[c] = b;
        mark(row - 1, from - 1, to);
    }

    void scroll_window() {
        for (int r = top; r < bottom; ++r) {
            std::memcpy(&cells[r - 1][left - 1], &cells[r][left - 1], width() * sizeof(Cell));
            mark(r - 1, left - 1, right);
        }
        blank(bottom, left, right);
    }

    void line_feed() {
        if (y < height())
            ++y;
        else
            scroll_window();
    }

    void put(unsigned char byte) {
        const int r = top + y - 2, c = left + x - 2;
        const Cell cell{byte, attr};
        if (!(cells[r][c] == cell)) {
            cells[r][c] = cell;
            mark(r, c, c + 1);
        }
        if (x < width()) {
            ++x;
        } else {
            x = 1;
            line_feed();
        }
    }

    // The terminal row that shows screen row `row` (0-based), or -1.
    int terminal_row(int row) const {
        if (rows_shown == screen_rows || row < row_left_out - 1) return row;
        return row == row_left_out - 1 ? -1 : row - 1;
    }

    bool cursor_moved() const {
        if (want_cursor != (shown_cursor == 1)) return true;
        return want_cursor && (top + y - 2 != shown_row || left + x - 2 != shown_col);
    }
    bool behind() const { return changed || bell_due || cursor_moved(); }

    void draw_row(int row) {
        const int trow = terminal_row(row);
        if (trow < 0 || lo[row] >= hi[row]) return;
        cchar_t line[screen_cols];
        for (int c = lo[row]; c < hi[row]; ++c) {
            const Cell& cell = cells[row][c];
            const wchar_t glyph[2] = {utf8 ? static_cast<wchar_t>(cp437_unicode(cell.byte))
                                           : static_cast<wchar_t>(cp437_ascii(cell.byte)),
                                      0};
            const Look& l = look(cell.attr);
            setcchar(&line[c - lo[row]], glyph, l.attrs, l.pair, nullptr);
        }
        mvwadd_wchnstr(view, trow, lo[row], line, hi[row] - lo[row]);
    }

    // Brings the terminal up to date with the cells and the cursor, in one
    // ncurses update; nothing at all when it is up to date already.
    void update() {
        if (!active || !behind()) return;
        last_update = ElapsedTime();
        updated = true;
        if (undersized) {
            clean();
            bell_due = false;
            return;
        }
        for (int r = 0; r < screen_rows; ++r) draw_row(r);
        clean();
        const int visible = want_cursor ? 1 : 0;
        if (visible != shown_cursor) {
            curs_set(visible);
            shown_cursor = visible;
        }
        shown_row = top + y - 2;
        shown_col = left + x - 2;
        const int trow = terminal_row(shown_row);
        wmove(view, trow < 0 ? 0 : trow, shown_col);
        wnoutrefresh(view);
        doupdate();
        if (bell_due) beep();
        bell_due = false;
    }

    // After output: the terminal is updated when the last update is 200 ms
    // old. While the cursor is hidden for drawing in place, the drawing is
    // shown once the cursor is back.
    void update_soon() {
        const std::optional<std::uint32_t> held = held_ms();
        if (held && *held == 0) update();
    }
    std::optional<std::uint32_t> held_ms() const {
        if (!active || !want_cursor || !behind()) return std::nullopt;
        const std::uint32_t gone = ElapsedTime() - last_update;
        if (!updated || gone >= update_interval_ms) return 0;
        return update_interval_ms - gone;
    }

    // Takes the terminal's size: the screen when it is large enough (every
    // cell drawn again), otherwise one line asking for more room.
    void fit_terminal() {
        getmaxyx(stdscr, term_rows, term_cols);
        undersized = term_rows < least_rows || term_cols < screen_cols;
        rows_shown = term_rows >= screen_rows ? screen_rows : least_rows;
        if (view) delwin(view);
        view =
            undersized ? newwin(term_rows, term_cols, 0, 0) : newwin(rows_shown, screen_cols, 0, 0);
        // stdscr, through which the keys are read, is never drawn on; taken
        // as shown now, it never repaints anything when a key is read.
        wnoutrefresh(stdscr);
        if (undersized) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "Please make the terminal at least 80 x 24 (it is %dx%d).", term_cols,
                          term_rows);
            mvwaddnstr(view, 0, 0, text, term_cols);
            curs_set(0);
            shown_cursor = 0;
            wnoutrefresh(view);
            doupdate();
            return;
        }
        clearok(view, TRUE);
        mark_all();
        shown_cursor = -1;
        update();
    }

    void take_key(int k) {
        switch (k) {
            case KEY_F(8): keys.insert(keys.end(), {key_extended, scan_f8}); break;
            case KEY_F(9): keys.insert(keys.end(), {key_extended, scan_f9}); break;
            case KEY_F(10): keys.insert(keys.end(), {key_extended, scan_f10}); break;
            case KEY_RESIZE: fit_terminal(); break;
            default:
                // A NUL from the terminal (Ctrl-@) would read as the start
                // of an extended key and hold the loop for a second code.
                if (k > 0 && k < 256) keys.push_back(k);
                break;
        }
    }

    void shut() {
        if (!active) return;
        update();
        active = false;
        curs_set(1);
        endwin();
        // Keys pressed after the last one read would reach the shell.
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
};

CursesConsole::CursesConsole() : impl_(std::make_unique<Impl>()) { impl_->clean(); }

CursesConsole::~CursesConsole() {
    restore();
    if (impl_->term) {
        if (impl_->view) delwin(impl_->view);
        delscreen(impl_->term);
    }
}

bool CursesConsole::open(std::string& why) {
    Impl& m = *impl_;
    if (m.active) return true;
    std::setlocale(LC_ALL, "");
    // Numbers in texts and files keep the point whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    m.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    // A terminal known to be too small, of an unknown type or without
    // cursor addressing is refused before curses switches screens, so it is
    // left exactly as it was.
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
        (ws.ws_col < screen_cols || ws.ws_row < least_rows)) {
        why = too_small(ws.ws_col, ws.ws_row);
        return false;
    }
    const char* type = std::getenv("TERM");
    const std::string named = std::string("(TERM=") + (type ? type : "") + ")";
    int found = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &found) != OK) {
        why = "The terminal type " + named + " is not known.";
        return false;
    }
    const char* cup = tigetstr("cup");
    const bool addressing = cup && cup != reinterpret_cast<char*>(-1) && !tigetflag("hc");
    del_curterm(cur_term);
    if (!addressing) {
        why = "The terminal " + named + " cannot place the cursor.";
        return false;
    }
    m.term = newterm(nullptr, stdout, stdin);
    if (!m.term) {
        why = "The terminal type " + named + " is not known.";
        return false;
    }
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    if (rows < least_rows || cols < screen_cols) {
        endwin();
        delscreen(m.term);
        m.term = nullptr;
        why = too_small(cols, rows);
        return false;
    }
    m.active = true;
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    // ncurses would look for typed keys before every update and break it
    // off for them; the keys wait here until the program asks.
    typeahead(-1);
    if (has_colors()) start_color();

    m.left = m.top = 1;
    m.right = screen_cols;
    m.bottom = screen_rows;
    m.x = m.y = 1;
    m.set_attr();
    // The first update clears the whole terminal and draws every cell.
    m.fit_terminal();
    return true;
}

void CursesConsole::restore() { impl_->shut(); }

void CursesConsole::textcolor(int colour) {
    impl_->text = colour & 0x8F;
    impl_->set_attr();
}

void CursesConsole::textbackground(int colour) {
    impl_->background = colour & 0x07;
    impl_->set_attr();
}

void CursesConsole::window(int left, int top, int right, int bottom) {
    Impl& m = *impl_;
    if (!m.active) return;
    if (left < 1 || top < 1 || right > screen_cols || bottom > screen_rows || left > right ||
        top > bottom)
        return;
    m.left = left;
    m.top = top;
    m.right = right;
    m.bottom = bottom;
    m.x = m.y = 1;
    m.update_soon();
}

void CursesConsole::clrscr() {
    Impl& m = *impl_;
    if (!m.active) return;
    for (int r = m.top; r <= m.bottom; ++r) m.blank(r, m.left, m.right);
    m.x = m.y = 1;
    m.update_soon();
}

void CursesConsole::clreol() {
    Impl& m = *impl_;
    if (!m.active) return;
    m.blank(m.top + m.y - 1, m.left + m.x - 1, m.right);
    m.update_soon();
}

void CursesConsole::gotoxy(int x, int y) {
    Impl& m = *impl_;
    if (x < 1 || y < 1 || x > m.width() || y > m.height()) return;
    m.x = x;
    m.y = y;
    m.update_soon();
}

int CursesConsole::wherex() { return impl_->x; }
int CursesConsole::wherey() { return impl_->y; }

void CursesConsole::cursor(bool visible) {
    impl_->want_cursor = visible;
    impl_->update_soon();
}

void CursesConsole::cputs(std::string_view bytes) {
    Impl& m = *impl_;
    if (!m.active) return;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '\r': m.x = 1; break;
            case '\n': m.line_feed(); break;
            case '\a': m.bell_due = true; break;
            default: m.put(b); break;
        }
    }
    m.update_soon();
}

void CursesConsole::refresh() { impl_->update(); }

std::optional<std::uint32_t> CursesConsole::held_ms() { return impl_->held_ms(); }

bool CursesConsole::holds(int x, int y, std::string_view bytes) {
    const Impl& m = *impl_;
    if (!m.active || x < 1 || y < 1 || y > m.height() ||
        x - 1 + static_cast<int>(bytes.size()) > m.width())
        return false;
    const Impl::Cell* cell = &m.cells[m.top + y - 2][m.left + x - 2];
    for (char ch : bytes) {
        if (cell->byte != static_cast<unsigned char>(ch) || cell->attr != m.attr) return false;
        ++cell;
    }
    return true;
}

bool CursesConsole::kbhit() {
    Impl& m = *impl_;
    if (!m.active) return false;
    m.update_soon();
    while (m.keys.empty()) {
        const int k = wgetch(stdscr);
        if (k == ERR) return false;
        m.take_key(k);
    }
    return true;
}

int CursesConsole::getch() {
    Impl& m = *impl_;
    if (!m.active) return -1;
    m.update();
    if (m.keys.empty()) {
        nodelay(stdscr, FALSE);
        while (m.keys.empty()) {
            const int k = wgetch(stdscr);
            if (k == ERR) break;
            m.take_key(k);
        }
        nodelay(stdscr, TRUE);
        if (m.keys.empty()) return -1;
    }
    const int k = m.keys.front();
    m.keys.pop_front();
    return k;
}

}  // namespace qorval
