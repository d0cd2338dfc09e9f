<?php
// The default function: adds the three numbers that the default variable line passes.
echo "x = $x, y = $y, z = $z\r\n";
$result = $x + $y + $z;
echo "sum = $result";
