<?php
// The default function: takes $x, $y and $z, prints them and leaves their sum in $result.
echo "x=$x, y=$y, z=$z";
$result = $x + $y + $z;
