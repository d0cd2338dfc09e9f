<?php
// error_log() writes into the run log as "phpEngine: ..." while the script runs.
error_log("log.php started with x=" . ($x ?? ''));
echo "written after the log line";
$result = 'logged';
