// Tektur Heavy: the title and the selected row.
@:font("tektur-heavy.ttf")
class MenuFontBold extends flash.text.Font {}
