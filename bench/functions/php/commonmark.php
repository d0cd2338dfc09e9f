<?php
// The project's README rendered to HTML with league/commonmark (Debian's php-league-commonmark).
require_once '/usr/share/php/League/CommonMark/autoload.php';

$converter = new League\CommonMark\CommonMarkConverter();
$html = (string) $converter->convert(file_get_contents(dirname(__DIR__, 3) . '/README.md'));
$result = strlen($html);
