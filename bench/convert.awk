# The message conversion written as a short awk script, to compare speeds.
#
#   LC_ALL=C awk -f convert.awk SOURCE > $QX7.txt
#
# Reads a saved-messages file whose lines end in CR LF and writes the
# converted messages: per message a rule of 75 "=", " BBS: " and the last word
# of header line 2, the rest of line 2, lines 3 and 4, line 5 rewritten, a rule
# of 75 "-", then the body lines up to the next line of exactly 73 "=". Line 1
# and line 6 of each header are dropped. Exits 1 when the source ends inside a
# header or a line 5 holds no "(". It knows only CR LF line ends, and none of
# the program's length limits.
function rule(c, n,   s) {
  s = ""
  while (n-- > 0) s = s c
  return s
}
# Every occurrence of pat in s replaced by rep, left to right, never looking
# into an inserted replacement.
function replace_all(s, pat, rep,   out, p) {
  out = ""
  while ((p = index(s, pat)) > 0) {
    out = out substr(s, 1, p - 1) rep
    s = substr(s, p + length(pat))
  }
  return out s
}
# The position of the last "(" in s, or 0.
function last_paren(s) {
  return match(s, /\([^(]*$/) ? RSTART : 0
}
BEGIN {
  RS = "\r\n"
  ORS = "\r\n"
  separator = rule("=", 73)
  top = rule("=", 75)
  bottom = rule("-", 75)
  slot = 1
  header = 1
}
header {
  line[slot++] = $0
  if (slot <= 6) next
  space = match(line[2], / [^ ]*$/) ? RSTART : 0
  paren = last_paren(line[5])
  tail = paren ? substr(line[5], paren) : line[5]
  conf = replace_all(line[5], "  Conf: ", "Conf: " tail " ")
  cut = last_paren(conf)
  if (cut == 0) {
    failed = 1
    exit 1
  }
  print top
  print " BBS: " substr(line[2], space + 1)
  print substr(line[2], 1, space)
  print line[3]
  print line[4]
  print substr(conf, 1, cut - 1)
  print bottom
  header = 0
  next
}
$0 == separator {
  header = 1
  slot = 2
  next
}
{ print }
END {
  if (failed || header) exit 1
}
