# Turns the screen as `tmux capture-pane -p -e -N` prints it into one line per
# row: the row number, its characters, its backgrounds and its foregrounds,
# separated by "|", one character per cell and WIDTH cells a row. A colour is
# 0 to 7 (SGR 30-37, 40-47) or 8 to f (SGR 90-97, 100-107); "x" is one given
# by number or RGB; "." is the terminal's default, which is also what a cell
# that nothing was ever written to shows.
#
# capture-pane carries the colours from one row to the next, so they are kept
# across rows here too.
BEGIN {
  if (WIDTH == "") WIDTH = 80
  hex = "0123456789abcdef"
  fg = "."; bg = "."
}

function sgr(params,    n, p, i, v) {
  n = split(params, p, ";")
  if (n == 0) { fg = "."; bg = "."; return }
  for (i = 1; i <= n; i++) {
    v = p[i] + 0
    if (p[i] == "" || v == 0) { fg = "."; bg = "." }
    else if (v >= 30 && v <= 37) fg = substr(hex, v - 29, 1)
    else if (v == 39) fg = "."
    else if (v >= 40 && v <= 47) bg = substr(hex, v - 39, 1)
    else if (v == 49) bg = "."
    else if (v >= 90 && v <= 97) fg = substr(hex, v - 81, 1)
    else if (v >= 100 && v <= 107) bg = substr(hex, v - 91, 1)
    else if ((v == 38 || v == 48) && p[i + 1] == "5") {
      if (v == 38) fg = "x"; else bg = "x"
      i += 2
    } else if ((v == 38 || v == 48) && p[i + 1] == "2") {
      if (v == 38) fg = "x"; else bg = "x"
      i += 4
    }
  }
}

{
  text = ""; bgs = ""; fgs = ""; cells = 0
  line = $0
  while (length(line) > 0) {
    c = substr(line, 1, 1)
    if (c == "\033" && substr(line, 2, 1) == "[") {
      end = index(line, "m")
      if (end == 0) break
      sgr(substr(line, 3, end - 3))
      line = substr(line, end + 1)
      continue
    }
    text = text c; bgs = bgs bg; fgs = fgs fg; cells++
    line = substr(line, 2)
  }
  for (; cells < WIDTH; cells++) { text = text " "; bgs = bgs "."; fgs = fgs "." }
  printf "%d|%s|%s|%s\n", NR, text, bgs, fgs
}
