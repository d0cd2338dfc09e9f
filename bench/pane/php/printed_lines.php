<?php
// $lines lines of $width characters (words and a line number), each ended by "\n"; with
// $lines=1 one line of that width without a break. The defaults: 500,000 lines of 100.
$lines = isset($lines) && $lines !== '' ? (int) $lines : 500000;
$width = isset($width) && $width !== '' ? (int) $width : 100;
$words = str_repeat('lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod ', 2);
if ($lines === 1) {
    $text = substr(str_repeat($words, intdiv($width, strlen($words)) + 1), 0, $width);
    echo $text;
} else {
    for ($i = 0; $i < $lines; $i++) {
        $number = sprintf('%07d ', $i);
        echo $number, substr($words, $i % 13, $width - strlen($number)), "\n";
    }
}
$result = $lines;
