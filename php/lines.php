<?php
// Output of several lines: each one becomes a line of the run log.
// Try it with the variable line "$count=5".
$count = isset($count) && $count !== '' ? (int) $count : 3;
for ($i = 1; $i <= $count; $i++) {
    echo "line $i of $count\n";
}
$result = $count;
