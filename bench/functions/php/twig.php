<?php
// A Twig template (Debian's php-twig) rendered from its compiled form in Twig's cache.
require_once '/usr/share/php/Twig/autoload.php';

$loader = new Twig\Loader\ArrayLoader([
    'table' => "<table>\n{% for row in rows %}<tr class=\"{{ cycle(['odd', 'even'], loop.index0) }}\">"
        . "<td>{{ row.name|title }}</td><td>{{ row.size|number_format(0, '.', ',') }}</td>"
        . "<td>{{ row.tags|join(', ')|upper }}</td></tr>\n{% endfor %}</table>\n",
]);
$twig = new Twig\Environment($loader, [
    'cache' => sys_get_temp_dir() . '/kestrin-bench-twig-' . getmyuid(),
    'autoescape' => 'html',
]);
$rows = [];
for ($i = 0; $i < 200; $i++) {
    $rows[] = ['name' => "function number $i", 'size' => $i * 1021, 'tags' => ['php', "t$i"]];
}
$result = strlen($twig->render('table', ['rows' => $rows]));
