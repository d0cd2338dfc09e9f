<?php
// A YAML document parsed with symfony/yaml (Debian's php-symfony-yaml).
require_once '/usr/share/php/Symfony/Component/Yaml/autoload.php';

$document = "functions:\n";
for ($i = 0; $i < 200; $i++) {
    $document .= "  - name: function_$i\n    variables: { x: $i, y: " . ($i * 2) . " }\n"
        . "    tags: [php, 'tag $i']\n    description: >\n      Function number $i, folded\n      over two lines.\n";
}
$parsed = Symfony\Component\Yaml\Yaml::parse($document);
$result = count($parsed['functions']);
