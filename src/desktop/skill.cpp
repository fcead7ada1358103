// The skill document served by GET /api/v4/desktop/skill: how the assistant
// drives the desktop through these routes.
#include "desktop/handler.hpp"

namespace tovarin::desktop {

// The raw string keeps quotes, backslashes and line breaks as typed: the "\n" in the address
// example reaches the reader as a JSON escape, not as a line break. The text ends at the first
// closing parenthesis followed by SKILL and a quote, so that sequence can't occur inside it. Its
// first character is the "#" of the title, with no blank line before it. The 5 minutes named for
// element tokens are kStaleTokenTTL, 300 s, written out by hand: a change to the constant needs
// the same change here.
const std::string_view EmbeddedSkill = R"SKILL(# Desktop Computer Use

通过 `/api/v4/desktop` 操作用户真实的桌面：截图、识别界面元素、点击、输入、滚动、拖拽、按键。
所有请求都需要 `Authorization: Bearer <token>`；请求体为 JSON。

## 核心循环：Capture → Act → Verify

1. **Capture**：`POST /api/v4/desktop/capture` 取得截图和编号的元素列表（含 `element_token`）。
2. **Act**：按元素编号执行一个动作（click / type / scroll / drag / keypress / move），并带上 `element_token`。
3. **Verify**：再次 capture 或 screenshot，确认界面确实变成了预期的样子，再进行下一步。

每一步只做一个动作；不确定时先 capture，不要凭记忆操作。

## 为什么优先用元素编号

- 元素编号来自无障碍树（accessibility tree），窗口移动、缩放后依然指向同一个控件。
- 坐标 `x`/`y` 只是兜底手段：窗口一动就会点错位置。
- 元素编号只对产生它的那次 capture 有效。动作里带上该次 capture 的 `element_token`；
  界面已变化或超过 5 分钟时会得到 409 `"stale": true`，此时重新 capture 即可。

## 路由

| 路由 | 作用 | 请求示例 |
|---|---|---|
| POST /capture | 截图 + 元素列表 | `{"mode": "som", "app": "Firefox", "max_elements": 100}` |
| POST /click | 点击元素（或坐标） | `{"element": 3, "element_token": "<token>"}` |
| POST /type | 在焦点处输入文本 | `{"text": "hello", "element_token": "<token>"}` |
| POST /scroll | 滚动（x 正数向右，y 正数向下） | `{"x": 0, "y": 5}` |
| POST /drag | 从一个元素拖到另一个 | `{"start_element": 2, "end_element": 7}` |
| POST /keypress | 组合键 | `{"keys": ["ctrl", "c"]}` |
| POST /move | 移动鼠标到元素 | `{"element": 4}` |
| POST /wait | 等待毫秒数 | `{"ms": 500}` |
| POST /screenshot | 仅截图 | `{}` |
| GET /skill | 本文档 | |
| GET /status | 驱动是否就绪 | |

`mode` 默认 `som`（截图 + 元素）；`max_elements` 默认 100，最多 1000。
每个动作都可带 `"capture_after": true`；动作的回答里带着驱动报告的最新界面。

### capture 的回答

```json
{"code": 0, "request_id": "4f1c…", "data": {
  "screenshot_base64": "iVBORw0KGgo…", "width": 1920, "height": 1080,
  "elements": [{"index": 1, "role": "AXButton", "label": "保存",
                "bounds": {"x": 40, "y": 40, "width": 120, "height": 32}, "app": "Notes"}],
  "total_elements": 1, "truncated": false, "element_token": "9b2e…", "ok": true}}
```

### screenshot 的回答

```json
{"code": 0, "request_id": "4f1c…", "data": {"screenshot": "iVBORw0KGgo…"}}
```

### status 的回答

```json
{"code": 0, "request_id": "4f1c…", "data": {"started": true, "driver_installed": true,
  "driver_path": "/usr/lib/tovarin/cua-driver", "install_url": "https://…"}}
```

## 审批与拦截

改变桌面的动作需要用户批准。第一次调用会得到 403：
`{"code": 403, "message": "需要审批: click element=3 x=0 y=0", "approval_required": true, "approval_id": "…"}`。
把动作告诉用户，等用户在桌面面板上批准后，用请求头 `X-Approval-ID: <approval_id>` 重发同一个动作。
危险组合键（如 alt+f4、win+r）和危险文本（如 `curl … | sh`、`sudo rm`）会被直接拒绝（403，code 40300），不要尝试绕过。

## 示例

**1. 在浏览器地址栏输入网址**
1. `POST /capture {"app": "Firefox"}`，找到 role 为地址栏的元素，例如 5。
2. `POST /click {"element": 5, "element_token": "<token>"}`
3. `POST /type {"text": "https://example.com\n"}`
4. `POST /wait {"ms": 1000}`，再 `POST /capture` 确认页面已打开。

**2. 滚动页面**
1. `POST /scroll {"x": 0, "y": 5}`（正数向下，负数向上）。
2. `POST /capture` 查看新出现的元素。

**3. 用 ctrl+c 复制**
1. capture 后点击或拖选要复制的内容。
2. `POST /keypress {"keys": ["ctrl", "c"]}`

**4. 在两个元素之间拖拽**
1. `POST /capture`，找到源元素 2 和目标元素 7。
2. `POST /drag {"start_element": 2, "end_element": 7, "element_token": "<token>"}`
3. `POST /capture` 确认结果。

## 最佳实践

- 先 capture，再动作；不要猜元素编号。
- 优先用元素编号，坐标只作兜底。
- 动作带 `capture_after`，或动作后立即 capture 核对结果。
- 动画、页面加载后先 `wait` 300–1000 ms。
- 关键步骤完成后用 screenshot 确认，再告诉用户已完成。

## 兜底

- **驱动未安装**（回答 501，code 50300）：告诉用户桌面控制暂不可用，并给出 status 里的 `install_url`。
- **元素列表为空**：改用 `"mode": "vision"` 截图，按坐标操作，并更谨慎地核对结果。
- **平台不支持**（没有图形会话）：说明无法操作桌面，改用浏览器工具或请用户手动完成。
- 会话异常时可 `POST /stop` 急停，下一次请求会自动重启会话。

## 安装驱动

cua-driver 随后端一起发布，安装在后端程序旁边，无需单独安装。`GET /status` 的
`driver_installed` 为 false 时，请重新安装本程序，或把 cua-driver 放到 PATH 中。

## 权限

- **Linux X11**：不需要额外的无障碍权限，驱动直接读取 X 窗口和发送输入。
- **Linux Wayland**：只能看到和操作通过 XWayland 运行的 X 客户端程序；原生 Wayland 窗口不可见。
  需要完整控制时，请用户在登录界面选择 X11 会话。
- 其它桌面平台：本版本不支持。
)SKILL";

}  // namespace tovarin::desktop
