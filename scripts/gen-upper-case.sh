#!/bin/sh
# Writes the table of src/upper_case.inc (the lines between its clang-format markers).
set -eu
perl -e '
use feature "unicode_strings";
my @e;
for my $c (0 .. 0x10FFFF) {
  next if $c >= 0xD800 && $c <= 0xDFFF;
  my $u = uc(chr($c));
  next if $u eq chr($c);
  my @t = map { ord } split //, $u;
  push @t, 0 while @t < 3;
  push @e, sprintf("{0x%X, {0x%X, 0x%X, 0x%X}}", $c, @t);
}
my $line = "";
for my $x (@e) {
  if (length($line) + length($x) + 2 > 100) { print "$line\n"; $line = ""; }
  $line .= ($line eq "" ? "" : " ") . "$x,";
}
print "$line\n";
'
