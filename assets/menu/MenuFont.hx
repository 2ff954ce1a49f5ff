// Tektur Medium: labels, values and hints.
@:font("tektur-medium.ttf")
class MenuFont extends flash.text.Font {}
