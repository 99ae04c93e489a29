// The page's own style sheet and script, and their SHA-256 hashes in the
// form a Content-Security-Policy names them: the page allows no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Lists the names of the index with their links once the field is used
// (never at load: loading stays as cheap as the markup), and filters them per
// keystroke by case-insensitive substring; at most `cap` matches become links.
inline constexpr std::string_view page_script = R"js(
(function () {
  "use strict";
  var box = document.getElementById("search");
  var q = document.getElementById("q");
  var count = document.getElementById("count");
  var hits = document.getElementById("hits");
  var cap = 200;
  var names = null, keys, links;
  function load() {
    var a = document.querySelectorAll("#index li > a");
    names = new Array(a.length);
    keys = new Array(a.length);
    links = new Array(a.length);
    for (var i = 0; i < a.length; i++) {
      names[i] = a[i].textContent;
      keys[i] = names[i].toLowerCase();
      links[i] = a[i].getAttribute("href");
    }
  }
  function show() {
    if (names === null) load();
    var s = q.value.toLowerCase();
    hits.textContent = "";
    if (s === "") {
      count.textContent = "";
      return;
    }
    var n = 0, list = document.createDocumentFragment();
    for (var i = 0; i < keys.length; i++) {
      if (keys[i].indexOf(s) === -1) continue;
      if (n < cap) {
        var li = document.createElement("li");
        var a = document.createElement("a");
        var where = document.createElement("span");
        a.setAttribute("href", links[i]);
        a.textContent = names[i];
        where.className = "in";
        where.textContent = links[i].charAt(1) === "e" ? " efuns" : " lfuns";
        li.appendChild(a);
        li.appendChild(where);
        list.appendChild(li);
      }
      n++;
    }
    hits.appendChild(list);
    count.textContent = (n === 1 ? "1 match" : n + " matches") +
      (n > cap ? ", the first " + cap + " listed" : "");
  }
  function clear() {
    q.value = "";
    show();
  }
  function open() {
    var first = hits.querySelector("a");
    if (first === null) return;
    var href = first.getAttribute("href");
    var target = document.getElementById(href.slice(1));
    if (location.hash === href && target !== null) target.scrollIntoView();
    else location.hash = href;
  }
  q.addEventListener("input", show);
  q.addEventListener("focus", function () { if (names === null) load(); });
  q.addEventListener("keydown", function (e) {
    if (e.key === "Enter") {
      e.preventDefault();
      open();
    } else if (e.key === "Escape") {
      e.preventDefault();
      clear();
    }
  });
  document.addEventListener("keydown", function (e) {
    if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey || e.target === q) return;
    var t = e.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    e.preventDefault();
    q.focus();
    q.select();
  });
  box.hidden = false;
})();
)js";

// Narrow screens: one column, the index in a box of its own. From 60rem on:
// the index beside the entries. Articles and index chunks out of view are
// neither styled nor laid out (content-visibility, on groups of articles), so 20,000 entries load
// at the cost of their markup.
inline constexpr std::string_view page_style = R"css(
:root{color-scheme:light dark;--fg:#1c1c1c;--bg:#fff;--dim:#5a5a5a;--line:#d9d9d9;--link:#0b57d0;--code:#f3f4f6;--mark:#fff1a8}
@media (prefers-color-scheme:dark){:root{--fg:#e4e4e4;--bg:#141414;--dim:#a3a3a3;--line:#383838;--link:#8ab4f8;--code:#202225;--mark:#4d4300}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;color:var(--fg);background:var(--bg);font:16px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif;overflow-wrap:anywhere}
a{color:var(--link)}
h1{font-size:1.4rem;margin:.75rem 0}
h2{font-size:1.15rem;margin:1rem 0 .5rem}
#side{padding:0 1rem;border-bottom:1px solid var(--line)}
#q{width:100%;font:inherit;padding:.35rem .5rem;margin:0 0 .25rem}
#count{margin:0;color:var(--dim);font-size:.875rem}
#count:empty{display:none}
#hits{margin:0 0 .5rem;padding:0 0 0 1.5rem;max-height:40vh;overflow:auto;font-family:ui-monospace,monospace;font-size:.875rem}
#hits:empty{display:none}
.in{color:var(--dim);font-family:system-ui,sans-serif}
#index{max-height:40vh;overflow:auto;padding-bottom:.5rem}
#index h2{font-size:1rem;margin:.5rem 0 .25rem}
#index ul{list-style:none;margin:0;padding:0;font-family:ui-monospace,monospace;font-size:.875rem;line-height:1.5;content-visibility:auto;contain-intrinsic-size:auto 384em}
.n{color:var(--dim);font-weight:normal}
main{padding:0 1rem 3rem;min-width:0}
.g{content-visibility:auto;contain-intrinsic-size:auto 1100rem}
article{border-top:1px solid var(--line);padding:.25rem 0 .5rem}
article h3{font:600 1.05rem/1.35 ui-monospace,monospace;margin:.5rem 0}
article h3 a{text-decoration:none}
article:target h3{background:var(--mark)}
pre{white-space:pre-wrap;overflow-wrap:anywhere;margin:.5rem 0;padding:.5rem .65rem;background:var(--code);border-radius:4px;font:.875rem/1.45 ui-monospace,"Cascadia Mono",Menlo,monospace;tab-size:8}
.decl{font-weight:600}
.src{margin:.25rem 0;color:var(--dim);font:.8rem/1.4 ui-monospace,monospace}
.desc{white-space:pre-wrap;margin:.25rem 0 1rem}
@media (min-width:60rem){
body{display:grid;grid-template-columns:20rem minmax(0,1fr)}
#side{position:sticky;top:0;height:100vh;display:flex;flex-direction:column;border-bottom:0;border-right:1px solid var(--line)}
#index{flex:1;max-height:none;min-height:0}
main{padding:0 2rem 3rem}
}
@media print{
#search{display:none}
body{display:block}
#side{position:static;height:auto;border:0}
#index{max-height:none;overflow:visible}
#index ul,.g{content-visibility:visible}
pre{background:none;border:1px solid #999}
}
)css";

namespace page_hash {

// Rotates right within 32 bits: the bits that x >> n drops come back at the top through the left
// shift. n must lie in 1 to 31, since 0 would make the left shift 32, which is undefined for a
// 32-bit type. The callers pass constants from 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// Wraps the array because a function can't return a bare one. The bytes stand in the order SHA-256
// prints them, the high byte of h[0] first, and csp_source encodes them in that order.
struct digest {
    unsigned char b[32];
};

// FIPS 180-4 SHA-256, evaluated by the compiler for the two constant texts.
constexpr digest sha256(std::string_view s)
{
    // One constant for each of the 64 rounds, taken by round number below, so their order matters
    // as much as their values.
    constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    // The standard's starting state. It is set once, outside the block loop, because each block
    // continues from the state that the one before it left.
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const std::uint64_t n = s.size();
    // The 9 is the 0x80 byte and the 8 bytes of the count; adding 63 before the division rounds up
    // to whole blocks. A text of 55 bytes gives 127 / 64 * 64 = 64 and just fits in one block,
    // while 56 bytes give 128 / 64 * 64 = 128, a second block. An empty text still gets one block.
    const std::uint64_t total = (n + 9 + 63) / 64 * 64; // the text, 0x80, zeros, the bit count
    for (std::uint64_t block = 0; block < total; block += 64) {
        // Has to start as zeros for each block, because the bytes are ORed into the words.
        std::uint32_t w[64] = {};
        for (std::uint64_t i = 0; i < 64; ++i) {
            const std::uint64_t at = block + i;
            // Stays 0 for the padding between the 0x80 byte and the last 8 bytes. Those hold the
            // length in bits, high byte first: the shift falls from 56 at total - 8 to 0 at total
            // - 1. With 55 bytes the count is 440, or 0x1b8, so the block ends in 0x01 0xb8. Text
            // bytes go through unsigned char, so that one above 0x7f isn't sign-extended over its
            // neighbours in the word.
            std::uint32_t c = 0;
            if (at < n)
                c = static_cast<unsigned char>(s[at]);
            else if (at == n)
                c = 0x80;
            else if (at >= total - 8)
                c = static_cast<std::uint32_t>((n * 8) >> (8 * (total - 1 - at))) & 0xff;
            // Big-endian packing, whatever the machine's own order: byte 0 of a word is shifted by
            // 24, byte 3 by 0.
            w[i / 4] |= c << (24 - 8 * (i % 4));
        }
        // Stretches the 16 words of the block to 64. Each new word needs earlier ones, w[16] for
        // example w[0], w[1], w[9] and w[14], so the loop must run upwards.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on copies, since the old h is still needed for the addition after them.
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int i = 0; i < 64; ++i) {
            // The e, f, g part picks bit by bit: f where e has a 1, g where it has a 0. Sums wrap
            // modulo 2^32, as the algorithm requires; unsigned arithmetic makes that well defined.
            const std::uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            // The a, b, c part is a bitwise majority: a result bit is 1 where at least two of the
            // three are. Like t1 it must be computed before the variables move along.
            const std::uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The moves run from the last variable to the first, so that each takes its
            // neighbour's old value. In another order one value would be copied down the chain.
            hh = g;
            g = f;
            f = e;
            // Takes the old d, so it has to come before d is overwritten.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the state from before the block, instead of replacing it, is part of the
        // algorithm; the sums wrap here too.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    digest out = {};
    // Writes each word high byte first, the reverse of the packing above: byte 5 comes from h[1]
    // shifted right by 16.
    for (int i = 0; i < 32; ++i)
        out.b[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// Uses 54 of its 56 bytes: 8 for the opening quote and sha256-, 44 digits, the closing quote and
// the NUL. The quotes belong to the expression, so a policy can take the text as it is.
struct source {
    char text[56]; // "'sha256-", 44 base64 digits, "'", NUL
};

// The CSP source expression of the text: 'sha256-BASE64'.
constexpr source csp_source(std::string_view s)
{
    constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const digest d = sha256(s);
    // The initializer fills the first 8 characters and zeroes the rest; writing goes on at index
    // 8.
    source out = {"'sha256-"};
    int at = 8;
    // Three bytes make four digits. The 32 bytes take 11 rounds, and the last, at i = 30, has two
    // bytes only: its missing third counts as 0 in v and its fourth digit becomes the '=' padding.
    for (int i = 0; i < 32; i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(d.b[i]) << 16 |
                                (i + 1 < 32 ? static_cast<std::uint32_t>(d.b[i + 1]) << 8 : 0) |
                                (i + 2 < 32 ? d.b[i + 2] : 0);
        // The shift binds tighter than the &, so each line cuts 6 bits out of the 24, highest
        // first. The bytes 0x4d 0x61 0x6e give 19, 22, 5 and 46, which are the digits TWFu.
        out.text[at++] = digits[v >> 18 & 63];
        out.text[at++] = digits[v >> 12 & 63];
        out.text[at++] = i + 1 < 32 ? digits[v >> 6 & 63] : '=';
        out.text[at++] = i + 2 < 32 ? digits[v & 63] : '=';
    }
    // After 11 groups of four, at is 8 + 44 = 52, so the quote lands at 52 and the NUL at 53.
    out.text[at++] = '\'';
    out.text[at] = '\0';
    return out;
}

} // namespace page_hash

// Being constexpr, the hash is worked out during compilation and follows any edit of the script by
// itself. It covers the literal exactly, with the newline right after its opening parenthesis and
// the one before the closing one. A browser hashes the element's content, so the page must put out
// page_script byte for byte, with nothing added or trimmed, or the script is blocked.
inline constexpr page_hash::source script_source = page_hash::csp_source(page_script);
// The same holds for the style element and page_style.
inline constexpr page_hash::source style_source = page_hash::csp_source(page_style);
