<?php
// A diagnostic ends the script where it happens: the output so far and $result stay.
$result = 'before the warning'; echo "printed before the warning\n";
$text = file_get_contents('/no/such/file');
echo "never printed";
$result = 'never set';
