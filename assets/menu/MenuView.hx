import flash.display.Bitmap;
import flash.display.Shape;
import flash.display.Sprite;
import flash.events.Event;
import flash.text.TextField;

// The menu panel: banner, title bar, path or search line, ten rows with the highlight and the
// scrollbar, the description box and the hint footer. The presenter sends the whole view in
// one quarn_set call whenever it changes; between calls the panel only animates.
class MenuView extends Sprite {
	static inline var WIDTH = 792.0;
	static inline var ROWS = 10;
	static inline var ROWS_TOP = 365.0;
	static inline var ROW_STEP = 50.0;
	static inline var TITLE_TOP = 262.0;
	static inline var PATH_TOP = 314.0;
	static inline var DESC_TOP = 873.0;
	static inline var HINT_LINE = 30.0;
	static inline var HINT_WIDTH = 768.0;
	static inline var HINTS_MAX = 12;
	static inline var SLIDE = 28.0;

	var panel:Shape;
	var title:TextField;
	var counter:TextField;
	var path:TextField;
	var searchLabel:TextField;
	var filter:TextField;
	var cursor:TextField;
	var rowLayer:Sprite;
	var highlight:Highlight;
	var rows:Array<RowView> = [];
	var scrollbar:Shape;
	var description:TextField;
	var footer:Sprite;

	var lastTitle:String = null;
	var slide:Float = 0;

	public function new() {
		super();
		visible = false;
		scaleX = scaleY = 0.93;
		x = 40;
		y = 20;

		panel = new Shape();
		addChild(panel);
		var banner = new Bitmap(new BannerData(0, 0), flash.display.PixelSnapping.AUTO, true);
		banner.x = (WIDTH - banner.width) / 2;
		addChild(banner);

		title = Texts.label(28, Draw.BRIGHT, true);
		title.x = 24;
		addChild(title);
		counter = Texts.label(20, Draw.SOFT);
		addChild(counter);
		path = Texts.label(18, Draw.SOFT);
		path.x = 24;
		addChild(path);
		searchLabel = Texts.label(18, Draw.ACCENT, true);
		searchLabel.x = 24;
		addChild(searchLabel);
		filter = Texts.label(18, Draw.BRIGHT);
		addChild(filter);
		cursor = Texts.label(18, Draw.ACCENT, true);
		cursor.text = "_";
		addChild(cursor);

		rowLayer = new Sprite();
		rowLayer.y = ROWS_TOP;
		addChild(rowLayer);
		highlight = new Highlight(WIDTH, RowView.HEIGHT);
		rowLayer.addChild(highlight);
		for (i in 0...ROWS) {
			var row = new RowView();
			row.y = i * ROW_STEP;
			rows.push(row);
			rowLayer.addChild(row);
		}
		scrollbar = new Shape();
		addChild(scrollbar);

		description = Texts.block(18, Draw.TEXT, WIDTH - 48);
		description.x = 24;
		addChild(description);
		footer = new Sprite();
		addChild(footer);

		addEventListener(Event.ENTER_FRAME, frame);
	}

	public function quarn_set(titleText:Dynamic, filterText:Dynamic, counterText:Dynamic, rowText:Dynamic, selected:Dynamic,
			descText:Dynamic, searchText:Dynamic, noMatches:Dynamic, pathText:Dynamic, hintText:Dynamic):Bool {
		var t = str(titleText);
		var sel:Int = selected == null ? -1 : Std.int(selected);

		// Title bar: the title, the counter at the right.
		Texts.set(title, t);
		Texts.middle(title, TITLE_TOP + 26);
		Texts.set(counter, str(counterText));
		Texts.alignRight(counter, WIDTH - 24);
		Texts.middle(counter, TITLE_TOP + 26);

		// Second line: the search field on a page with a filter, else the path.
		var searching = filterText != null;
		path.visible = !searching;
		searchLabel.visible = filter.visible = cursor.visible = searching;
		if (searching) {
			Texts.set(searchLabel, searchText == null ? "Search:" : str(searchText));
			Texts.set(filter, str(filterText));
			filter.x = searchLabel.x + searchLabel.width + 8;
			cursor.x = filter.x + filter.width - 2;
			for (f in [searchLabel, filter, cursor])
				Texts.middle(f, PATH_TOP + 24);
		} else {
			Texts.set(path, str(pathText));
			Texts.middle(path, PATH_TOP + 24);
		}

		// Rows, and a slide-in when the page changed or the panel comes up.
		var lines = splitRows(str(rowText));
		if (t != lastTitle || !visible)
			slide = 1;
		lastTitle = t;
		for (i in 0...ROWS) {
			if (i < lines.length)
				rows[i].show(lines[i], i == sel);
			else
				rows[i].hide();
		}
		if (lines.length == 0)
			rows[0].message(noMatches == null ? "No matches" : str(noMatches));
		var lit = sel >= 0 && sel < lines.length;
		if (lit)
			highlight.moveTo(sel * ROW_STEP, slide > 0);
		highlight.visible = lit;
		if (slide > 0) {
			for (row in rows)
				row.settle();
			placeRows();
		}

		drawScrollbar(str(counterText), sel);

		// Description box, then the hint footer under it.
		var desc = str(descText);
		description.visible = desc != "";
		Texts.set(description, desc);
		description.y = DESC_TOP + 10;
		var bottom = desc == "" ? DESC_TOP : DESC_TOP + description.height + 20;
		var hintsBottom = drawHints(str(hintText), bottom + 8);
		drawPanel(desc == "" ? 0 : bottom, hintsBottom);
		visible = true;
		return true;
	}

	public function quarn_hide():Bool {
		visible = false;
		return true;
	}

	// Argument 4: rows joined by LF, fields by TAB; the empty text is no rows.
	static function splitRows(text:String):Array<Array<String>> {
		if (text == "")
			return [];
		return [for (line in text.split("\n")) line.split("\t")];
	}

	static function str(v:Dynamic):String {
		return v == null ? "" : Std.string(v);
	}

	// The counter reads "position / total"; with more than ten rows the thumb shows which ten of
	// them are on screen: the first visible row is position - 1 - selected.
	function drawScrollbar(counterText:String, sel:Int) {
		var g = scrollbar.graphics;
		g.clear();
		var parts = counterText.split("/");
		if (parts.length != 2)
			return;
		var position = Std.parseInt(StringTools.trim(parts[0]));
		var total = Std.parseInt(StringTools.trim(parts[1]));
		if (position == null || total == null || total <= ROWS)
			return;
		var top = ROWS_TOP, track = ROWS * ROW_STEP - 2;
		var thumb = Math.max(24, track * ROWS / total);
		var place = (position - 1 - sel) / (total - ROWS);
		place = Math.max(0, Math.min(1, place));
		var x = WIDTH - 9;
		Draw.round(g, x, top, 5, track, 2.5, 0xFFFFFF, 0.12);
		Draw.round(g, x, top + place * (track - thumb), 5, thumb, 2.5, Draw.ACCENT);
	}

	// Argument 10: lines at LF, hints at TAB; at most twelve hints in all; "~" dims a hint. Each
	// line is centred and shrunk to fit. Returns the footer's bottom.
	function drawHints(text:String, top:Float):Float {
		footer.removeChildren();
		var left = HINTS_MAX;
		var lineY = top + 8;
		if (text == "")
			return top;
		for (lineText in text.split("\n")) {
			if (left == 0)
				break;
			var line = new Sprite();
			var x = 0.0;
			for (hint in lineText.split("\t")) {
				if (left == 0)
					break;
				if (hint == "")
					continue;
				left--;
				var dim = hint.charAt(0) == "~";
				var tf = Texts.label(17, dim ? Draw.DIM : Draw.TEXT);
				tf.text = dim ? hint.substr(1) : hint;
				if (x > 0) {
					Draw.rect(line.graphics, x + 12, tf.height / 2 - 2, 4, 4, Draw.ACCENT, dim ? 0.35 : 0.8);
					x += 28;
				}
				tf.x = x;
				x += tf.width;
				line.addChild(tf);
			}
			if (line.numChildren == 0)
				continue;
			var scale = x > HINT_WIDTH ? HINT_WIDTH / x : 1;
			line.scaleX = line.scaleY = scale;
			line.x = (WIDTH - x * scale) / 2;
			line.y = lineY + (HINT_LINE - line.height) / 2;
			footer.addChild(line);
			lineY += HINT_LINE;
		}
		return lineY + 8;
	}

	// The panel's backgrounds: title bar, second line, rows, description box and footer.
	function drawPanel(descBottom:Float, bottom:Float) {
		var g = panel.graphics;
		g.clear();
		Draw.rect(g, 0, TITLE_TOP, WIDTH, bottom - TITLE_TOP, Draw.PANEL, 0.9);
		Draw.rect(g, 0, TITLE_TOP, WIDTH, 52, 0x06080B, 0.95);
		Draw.rect(g, 0, PATH_TOP - 2, WIDTH, 2, Draw.ACCENT);
		Draw.rect(g, 0, PATH_TOP, WIDTH, 48, Draw.BAR, 0.9);
		if (descBottom > 0)
			Draw.rect(g, 0, DESC_TOP, WIDTH, descBottom - DESC_TOP, Draw.BAR, 0.9);
		Draw.rect(g, 0, bottom - 2, WIDTH, 2, Draw.ACCENT, 0.6);
	}

	function placeRows() {
		rowLayer.x = SLIDE * slide;
		rowLayer.alpha = 1 - slide;
	}

	// Every frame: the rows slide in, the highlight glides, the labels ease to their indent.
	function frame(_) {
		if (slide > 0) {
			slide *= 0.7;
			if (slide < 0.02)
				slide = 0;
			placeRows();
		}
		highlight.step();
		for (row in rows)
			row.step();
	}
}
