import flash.display.Shape;
import flash.display.Sprite;
import flash.text.TextField;

// One row of the menu: mark, label, EXP tag, keys, value and the kind's icon (a chevron for a
// submenu, a switch for a toggle). The label eases between its resting and its selected indent.
class RowView extends Sprite {
	public static inline var WIDTH = 792.0;
	public static inline var HEIGHT = 48.0;
	static inline var RIGHT = 768.0;
	static inline var INDENT = 32.0;
	static inline var INDENT_SELECTED = 42.0;
	static inline var GAP = 16.0;

	var icons:Shape;
	var label:TextField;
	var tag:Sprite;
	var keys:TextField;
	var value:TextField;
	var labelTarget:Float = INDENT;

	public function new() {
		super();
		icons = new Shape();
		addChild(icons);
		label = Texts.label(22, Draw.TEXT);
		label.x = INDENT;
		addChild(label);
		tag = new Sprite();
		var tagText = Texts.label(12, Draw.PANEL, true);
		tagText.text = "EXP";
		tagText.x = 5;
		tagText.y = 1;
		Draw.round(tag.graphics, 0, 0, tagText.width + 10, tagText.height + 2, 3, Draw.ACCENT);
		tag.addChild(tagText);
		addChild(tag);
		keys = Texts.label(17, Draw.SOFT);
		addChild(keys);
		value = Texts.label(20, Draw.SOFT);
		addChild(value);
		visible = false;
	}

	// Shows one row: the six fields kind, label, value, marked, status and keys.
	public function show(fields:Array<String>, selected:Bool) {
		var kind = field(fields, 0), status = field(fields, 4), keyText = field(fields, 5);
		var dimmed = status == "u" || status == "x";
		Texts.setHeavy(label, selected);
		Texts.set(label, field(fields, 1), dimmed ? Draw.DIM : (selected ? Draw.BRIGHT : Draw.TEXT));
		Texts.middle(label, HEIGHT / 2);
		labelTarget = selected ? INDENT_SELECTED : INDENT;

		var g = icons.graphics;
		g.clear();
		if (field(fields, 3) == "1")
			Draw.rect(g, 14, HEIGHT / 2 - 4, 8, 8, Draw.ACCENT);
		var right = RIGHT;
		if (kind == "s") {
			Draw.chevron(g, RIGHT - 2, HEIGHT / 2, 8, selected ? Draw.ACCENT : Draw.SOFT);
			right -= 24;
		} else if (kind == "0" || kind == "1") {
			Draw.toggle(g, RIGHT - 44, HEIGHT / 2, kind == "1", Draw.ACCENT, 0x3A424C);
			right -= 56;
		}
		var v = field(fields, 2);
		if (kind == "v")
			v = "< " + v + " >";
		Texts.set(value, v, kind == "v" && selected ? Draw.ACCENT : (dimmed ? Draw.DIM : Draw.SOFT));
		Texts.alignRight(value, right);
		Texts.middle(value, HEIGHT / 2);
		if (v != "")
			right = value.x - 12;
		keys.visible = keyText != "";
		Texts.set(keys, keyText == "" ? "" : "[" + keyText + "]");
		Texts.alignRight(keys, right);
		Texts.middle(keys, HEIGHT / 2);

		tag.visible = status == "e" || status == "x";
		tag.alpha = status == "x" ? 0.55 : 1;
		// A label that would run under the keys or the value is cut with an ellipsis.
		var labelRight = keyText != "" ? keys.x : (v != "" ? value.x : right);
		var room = labelRight - GAP - INDENT_SELECTED - (tag.visible ? tag.width + 10 : 0);
		Texts.fit(label, field(fields, 1), room);
		Texts.middle(label, HEIGHT / 2);
		tag.y = HEIGHT / 2 - tag.height / 2;
		visible = true;
		placeTag();
	}

	// Shows a line of text in place of rows (the page has none).
	public function message(text:String) {
		icons.graphics.clear();
		Texts.setHeavy(label, false);
		Texts.set(label, text, Draw.DIM);
		Texts.middle(label, HEIGHT / 2);
		labelTarget = INDENT;
		value.text = "";
		keys.visible = false;
		tag.visible = false;
		visible = true;
	}

	public function hide() {
		visible = false;
	}

	// Jumps the label to its resting place (the rows are sliding in).
	public function settle() {
		label.x = labelTarget;
		placeTag();
	}

	// One frame of easing of the label's indent.
	public function step() {
		var d = labelTarget - label.x;
		label.x = Math.abs(d) < 0.3 ? labelTarget : label.x + d * 0.35;
		placeTag();
	}

	function placeTag() {
		tag.x = label.x + label.width + 10;
	}

	static function field(fields:Array<String>, i:Int):String {
		return i < fields.length && fields[i] != null ? fields[i] : "";
	}
}
