#include "console/curses_console.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <deque>

// The conio names (getch, clear, ...) are members here; keep the curses
// macros of the same names out.
#define NCURSES_NOMACROS
#include <curses.h>

namespace qorval {

namespace {

constexpr int screen_cols = 80;
constexpr int screen_rows = 25;

std::string too_small(int cols, int rows) {
    char text[96];
    std::snprintf(text, sizeof text, "The terminal is %dx%d; qorval needs at least 80 x 25.", cols,
                  rows);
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
    SCREEN* term = nullptr;
    WINDOW* screen = nullptr;  // the 80 x 25 PC screen
    WINDOW* win = nullptr;     // the text window: `screen` or a part of it
    bool active = false;       // between open() and restore()
    bool utf8 = false;
    int left = 1, top = 1, right = screen_cols, bottom = screen_rows;
    int x = 1, y = 1;
    int text = 7, background = 0;
    attr_t attrs = A_NORMAL;
    short pair = 0;
    bool want_cursor = true;
    int shown_cursor = -1;  // what the terminal shows: -1 unknown, 0 hidden, 1 normal
    short pairs[16][8] = {};
    short next_pair = 1;
    std::deque<int> keys;

    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }

    short pair_for(int fg, int bg) {
        if (!has_colors()) return 0;
        short& p = pairs[fg][bg];
        if (p == 0 && next_pair < COLOR_PAIRS) {
            init_pair(next_pair, static_cast<short>(fg), static_cast<short>(bg));
            p = next_pair++;
        }
        return p;
    }

    // Recomputes the attributes of the current colour, and the window
    // background that clearing and scrolling fill with.
    void apply_colour() {
        const int colours = has_colors() ? COLORS : 0;
        const TermColour c = map_pc_colour(text, background, colours);
        attrs = A_NORMAL;
        if (c.bold) attrs |= A_BOLD;
        if (c.blink) attrs |= A_BLINK;
        pair = colours ? pair_for(c.fg, c.bg) : 0;
        if (win) {
            cchar_t blank;
            const wchar_t sp[2] = {L' ', L'\0'};
            setcchar(&blank, sp, A_NORMAL, pair, nullptr);
            wbkgrndset(win, &blank);
        }
    }

    void line_feed() {
        if (y < height()) {
            ++y;
        } else {
            wscrl(win, 1);
        }
    }

    void put(unsigned char byte) {
        wchar_t glyph[2] = {0, 0};
        glyph[0] = utf8 ? static_cast<wchar_t>(cp437_unicode(byte))
                        : static_cast<wchar_t>(cp437_ascii(byte));
        cchar_t cell;
        setcchar(&cell, glyph, attrs, pair, nullptr);
        mvwadd_wch(win, y - 1, x - 1, &cell);
        if (x < width()) {
            ++x;
        } else {
            x = 1;
            line_feed();
        }
    }

    // Brings the terminal up to date, with the cursor where the program
    // left it.
    void flush() {
        if (!active) return;
        const int visible = want_cursor ? 1 : 0;
        if (visible != shown_cursor) {
            curs_set(visible);
            shown_cursor = visible;
        }
        wmove(win, y - 1, x - 1);
        wnoutrefresh(win);
        doupdate();
    }

    // Output reaches the terminal at once, except while the cursor is hidden
    // for drawing in place: that drawing is shown when the cursor returns.
    void flush_if_visible() {
        if (want_cursor) flush();
    }

    void take_key(int k) {
        switch (k) {
            case KEY_F(8): keys.insert(keys.end(), {key_extended, scan_f8}); break;
            case KEY_F(9): keys.insert(keys.end(), {key_extended, scan_f9}); break;
            case KEY_F(10): keys.insert(keys.end(), {key_extended, scan_f10}); break;
            default:
                // A NUL from the terminal (Ctrl-@) would read as the start
                // of an extended key and hold the loop for a second code.
                if (k > 0 && k < 256) keys.push_back(k);
                break;
        }
    }

    void shut() {
        if (!active) return;
        active = false;
        curs_set(1);
        endwin();
    }
};

CursesConsole::CursesConsole() : impl_(std::make_unique<Impl>()) {}

CursesConsole::~CursesConsole() {
    restore();
    if (impl_->term) {
        if (impl_->win && impl_->win != impl_->screen) delwin(impl_->win);
        if (impl_->screen) delwin(impl_->screen);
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

    // A terminal known to be too small is refused before curses switches
    // screens, so it is left exactly as it was.
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
        (ws.ws_col < screen_cols || ws.ws_row < screen_rows)) {
        why = too_small(ws.ws_col, ws.ws_row);
        return false;
    }
    m.term = newterm(nullptr, stdout, stdin);
    if (!m.term) {
        why = "The terminal type (TERM) is not known; qorval cannot draw its screen.";
        return false;
    }
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    if (rows < screen_rows || cols < screen_cols) {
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
    if (has_colors()) start_color();

    m.screen = newwin(screen_rows, screen_cols, 0, 0);
    scrollok(m.screen, TRUE);
    m.win = m.screen;
    m.left = m.top = 1;
    m.right = screen_cols;
    m.bottom = screen_rows;
    m.x = m.y = 1;
    m.apply_colour();
    // The first update clears the whole terminal; stdscr is never drawn on
    // again, so reading keys through it never repaints anything.
    wnoutrefresh(stdscr);
    m.flush();
    return true;
}

void CursesConsole::restore() { impl_->shut(); }

void CursesConsole::textcolor(int colour) {
    impl_->text = colour & 0x8F;
    if (impl_->active) impl_->apply_colour();
}

void CursesConsole::textbackground(int colour) {
    impl_->background = colour & 0x07;
    if (impl_->active) impl_->apply_colour();
}

void CursesConsole::window(int left, int top, int right, int bottom) {
    Impl& m = *impl_;
    if (!m.active) return;
    if (left < 1 || top < 1 || right > screen_cols || bottom > screen_rows || left > right ||
        top > bottom)
        return;
    WINDOW* next = m.screen;
    if (left != 1 || top != 1 || right != screen_cols || bottom != screen_rows) {
        next = derwin(m.screen, bottom - top + 1, right - left + 1, top - 1, left - 1);
        if (!next) return;
        scrollok(next, TRUE);
    }
    if (m.win != m.screen) delwin(m.win);
    m.win = next;
    m.left = left;
    m.top = top;
    m.right = right;
    m.bottom = bottom;
    m.x = m.y = 1;
    m.apply_colour();
    m.flush_if_visible();
}

void CursesConsole::clrscr() {
    Impl& m = *impl_;
    if (!m.active) return;
    werase(m.win);
    m.x = m.y = 1;
    m.flush_if_visible();
}

void CursesConsole::clreol() {
    Impl& m = *impl_;
    if (!m.active) return;
    wmove(m.win, m.y - 1, m.x - 1);
    wclrtoeol(m.win);
    m.flush_if_visible();
}

void CursesConsole::gotoxy(int x, int y) {
    Impl& m = *impl_;
    if (x < 1 || y < 1 || x > m.width() || y > m.height()) return;
    m.x = x;
    m.y = y;
    m.flush_if_visible();
}

int CursesConsole::wherex() { return impl_->x; }
int CursesConsole::wherey() { return impl_->y; }

void CursesConsole::cursor(bool visible) {
    impl_->want_cursor = visible;
    impl_->flush_if_visible();
}

void CursesConsole::cputs(std::string_view bytes) {
    Impl& m = *impl_;
    if (!m.active) return;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '\r': m.x = 1; break;
            case '\n': m.line_feed(); break;
            case '\a': beep(); break;
            default: m.put(b); break;
        }
    }
    m.flush_if_visible();
}

bool CursesConsole::kbhit() {
    Impl& m = *impl_;
    if (!m.active) return false;
    m.flush();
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
    m.flush();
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
